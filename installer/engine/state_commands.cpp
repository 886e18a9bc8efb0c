// The device state commands: enable, disable and restart send a property change to the class
// installer of each matching present device, remove has it remove them; rescan enumerates the
// device tree again and reboot restarts the computer.
#include "commands.h"
#include "selection.h"

#include "EngineMessages.h"
#include "resource.h"

namespace {

const int kStatusTextLength = 80; // characters, terminator included

// What tells the state commands apart: the change they request, their device texts and their
// closing messages.
struct StateCommand {
    UINT DoneText, RestartText, FailedText;
    DWORD NoneMessage, RestartMessage, DoneMessage;
    DWORD StateChange; // DICS_ENABLE, DICS_DISABLE or DICS_PROPCHANGE
};

const StateCommand kEnable = {IDS_ENABLE_DONE, IDS_ENABLE_REBOOT, IDS_ENABLE_FAILED,
                              MSG_ENABLE_NONE, MSG_ENABLE_REBOOT, MSG_ENABLE_DONE,
                              DICS_ENABLE};
const StateCommand kDisable = {IDS_DISABLE_DONE, IDS_DISABLE_REBOOT, IDS_DISABLE_FAILED,
                               MSG_DISABLE_NONE, MSG_DISABLE_REBOOT, MSG_DISABLE_DONE,
                               DICS_DISABLE};
const StateCommand kRestart = {IDS_RESTART_DONE, IDS_RESTART_REBOOT, IDS_RESTART_FAILED,
                               MSG_RESTART_NONE, MSG_RESTART_REBOOT, MSG_RESTART_DONE,
                               DICS_PROPCHANGE};
const DWORD kNoStateChange = 0; // remove asks for no property change
const StateCommand kRemove = {IDS_REMOVE_DONE, IDS_REMOVE_REBOOT, IDS_REMOVE_FAILED,
                              MSG_REMOVE_NONE, MSG_REMOVE_REBOOT, MSG_REMOVE_DONE,
                              kNoStateChange};

// The walk's context.
struct StateContext {
    DWORD StateChange;
    DWORD Count; // devices changed
    bool RestartNeeded;
    bool AnyFailed;
    WCHAR DoneText[kStatusTextLength];
    WCHAR RestartText[kStatusTextLength];
    WCHAR FailedText[kStatusTextLength];
};

bool LoadStatusText(UINT id, WCHAR (&text)[kStatusTextLength]) {
    return LoadStringW(GetModuleHandleW(nullptr), id, text, kStatusTextLength) > 0;
}

// Whether the class installer left word that the change waits for a restart; parameters that
// cannot be read count as none.
bool RestartNeeded(HDEVINFO devices, PSP_DEVINFO_DATA device) {
    SP_DEVINSTALL_PARAMS_W params;
    params.cbSize = sizeof params;
    return SetupDiGetDeviceInstallParamsW(devices, device, &params) &&
           (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0;
}

// Counts a device the class installer changed and returns its text.
LPCWSTR CountChanged(StateContext *context, HDEVINFO devices, PSP_DEVINFO_DATA device) {
    ++context->Count;
    if (!RestartNeeded(devices, device))
        return context->DoneText;
    context->RestartNeeded = true;
    return context->RestartText;
}

bool RequestStateChange(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD stateChange, DWORD scope) {
    SP_PROPCHANGE_PARAMS params;
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = stateChange;
    params.Scope = scope;
    params.HwProfile = 0; // the current profile
    return SetupDiSetClassInstallParamsW(devices, device, &params.ClassInstallHeader,
                                         sizeof params) &&
           SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devices, device);
}

int ChangeState(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD /*index*/, void *context) {
    auto *state = static_cast<StateContext *>(context);
    // A device disabled for every profile is enabled there first; whether that worked shows in
    // the request for this profile.
    if (state->StateChange == DICS_ENABLE)
        RequestStateChange(devices, device, DICS_ENABLE, DICS_FLAG_GLOBAL);
    if (RequestStateChange(devices, device, state->StateChange, DICS_FLAG_CONFIGSPECIFIC)) {
        PrintDeviceLine(devices, device, CountChanged(state, devices, device));
    } else {
        PrintDeviceLine(devices, device, state->FailedText);
        state->AnyFailed = true;
    }
    return 0;
}

int Remove(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD /*index*/, void *context) {
    auto *state = static_cast<StateContext *>(context);
    InstanceIdText id;
    if (!ReadInstanceId(devices, device, id))
        return 0;
    SP_REMOVEDEVICE_PARAMS params;
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    params.HwProfile = 0;
    LPCWSTR text;
    if (SetupDiSetClassInstallParamsW(devices, device, &params.ClassInstallHeader, sizeof params) &&
        SetupDiCallClassInstaller(DIF_REMOVE, devices, device)) {
        text = CountChanged(state, devices, device);
    } else {
        text = state->FailedText;
        state->AnyFailed = true;
    }
    PrintOut(L"%-60s: %s\n", id, text);
    return 0;
}

int RunStateCommand(const OutputBufferRecord &output, const StateCommand &command,
                    DeviceCallback callback, LPCWSTR baseName, LPCWSTR machine, int argc,
                    LPCWSTR argv[]) {
    if (argc < 1 || machine != nullptr)
        return ResultUsage;
    StateContext context = {};
    context.StateChange = command.StateChange;
    if (!LoadStatusText(command.DoneText, context.DoneText) ||
        !LoadStatusText(command.RestartText, context.RestartText) ||
        !LoadStatusText(command.FailedText, context.FailedText))
        return ResultFail;
    int result =
        ForEachMatchingDevice(baseName, nullptr, DIGCF_PRESENT, argc, argv, callback, &context);
    if (result != ResultOk)
        return result;
    if (context.Count == 0) {
        AppendMessageTo(output, command.NoneMessage);
    } else if (context.RestartNeeded) {
        AppendMessageTo(output, command.RestartMessage, context.Count);
        result = ResultReboot;
    } else {
        AppendMessageTo(output, command.DoneMessage, context.Count);
    }
    // A device the class installer refused fails the command, so that an uninstall learns of it.
    return context.AnyFailed ? ResultFail : result;
}

} // namespace

int CmdEnable(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return RunStateCommand(OutputBuffer, kEnable, ChangeState, baseName, machine, argc, argv);
}

int CmdDisable(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return RunStateCommand(OutputBuffer, kDisable, ChangeState, baseName, machine, argc, argv);
}

int CmdRestart(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return RunStateCommand(OutputBuffer, kRestart, ChangeState, baseName, machine, argc, argv);
}

int CmdRemove(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return RunStateCommand(OutputBuffer, kRemove, Remove, baseName, machine, argc, argv);
}

int CmdRescan(LPCWSTR /*baseName*/, LPCWSTR machine, int /*argc*/, LPCWSTR /*argv*/[]) {
    HMACHINE remote = nullptr;
    if (machine != nullptr && CM_Connect_MachineW(machine, &remote) != CR_SUCCESS)
        return ResultFail;
    int result = ResultFail;
    DEVINST root;
    if (CM_Locate_DevNode_ExW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL, remote) == CR_SUCCESS) {
        AppendMessage(machine != nullptr ? MSG_RESCAN_REMOTE : MSG_RESCAN_LOCAL);
        if (CM_Reenumerate_DevNode_Ex(root, 0, remote) == CR_SUCCESS) {
            AppendMessage(MSG_RESCAN_DONE);
            result = ResultOk;
        }
    }
    if (remote != nullptr)
        CM_Disconnect_Machine(remote);
    return result;
}

int CmdReboot(LPCWSTR /*baseName*/, LPCWSTR machine, int /*argc*/, LPCWSTR /*argv*/[]) {
    if (machine != nullptr)
        return ResultUsage;
    AppendMessage(MSG_REBOOT_STARTING);
    return RebootSystem() ? ResultOk : ResultFail;
}
