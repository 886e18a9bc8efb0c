// The default handlers that change a device's state: DIF_PROPERTYCHANGE and DIF_REMOVE. Both act
// through Plug and Play on the present device and keep in the registry what has to outlast a
// restart. When a driver vetoes the stop, the call still succeeds: the change waits for the next
// restart, and the device's install parameters ask for one.
#include "class_installer.h"

#include <kernel/contract/pnp.h>
#include <kernel/contract/trace.h>
#include <user/contract/tokens.h>

#include <winsim/departures.h>

#include <string>

namespace winsim::setupapi {

namespace {

enum class Outcome { Done, AtRestart, NoDevice };

const char *ChangeName(DWORD change) {
    switch (change) {
        case DICS_ENABLE:
            return "DICS_ENABLE";
        case DICS_DISABLE:
            return "DICS_DISABLE";
        case DICS_PROPCHANGE:
            return "DICS_PROPCHANGE";
        case DICS_START:
            return "DICS_START";
        default:
            return "DICS_STOP";
    }
}

// The handler's answer for what happened, traced.
BOOL Finish(Element &element, const std::string &request, Outcome outcome) {
    if (trace::On(TraceSetupApi))
        trace::Line(TraceSetupApi, "%s on %s: %s", request.c_str(),
                    trace::Text(element.InstanceId).c_str(),
                    outcome == Outcome::Done ? "done"
                    : outcome == Outcome::AtRestart
                        ? "a driver vetoed the stop; DI_NEEDREBOOT, done at the next restart"
                        : "no such device (ERROR_NO_SUCH_DEVINST)");
    if (outcome == Outcome::NoDevice)
        return Fail(ERROR_NO_SUCH_DEVINST, FALSE);
    if (outcome == Outcome::AtRestart)
        element.Install.Params.Flags |= DI_NEEDREBOOT;
    return TRUE;
}

} // namespace

BOOL ChangeDeviceState(DeviceInfoSet &, Element &element) {
    const auto *params = ClassInstallParamsOf<SP_PROPCHANGE_PARAMS>(element, DIF_PROPERTYCHANGE);
    if (params == nullptr)
        return FALSE;
    DWORD change = params->StateChange;
    if (change < DICS_ENABLE || change > DICS_STOP)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (params->Scope != DICS_FLAG_GLOBAL && params->Scope != DICS_FLAG_CONFIGSPECIFIC)
        return Fail(ERROR_INVALID_FLAGS, FALSE);
    const void *caller = __builtin_return_address(0);
    if (change == DICS_START || change == DICS_STOP) {
        Unmodelled("SetupDiCallClassInstaller",
                   std::string("DIF_PROPERTYCHANGE with ") + ChangeName(change), caller);
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (params->Scope == DICS_FLAG_CONFIGSPECIFIC && params->HwProfile != 0) {
        Unmodelled("SetupDiCallClassInstaller",
                   "DIF_PROPERTYCHANGE for a hardware profile other than the current one", caller);
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (!user::CallerIsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    bool global = params->Scope == DICS_FLAG_GLOBAL;
    auto scope = global ? pnp::DisableScope::Global : pnp::DisableScope::CurrentProfile;
    Outcome outcome = Outcome::NoDevice;
    pnp::RunAndWait([&] {
        pnp::DeviceNode *node = pnp::NodeOfInstance(element.InstanceId);
        if (node == nullptr)
            return false;
        bool stopped = true;
        switch (change) {
            case DICS_ENABLE:
                // A disable still recorded for the other scope keeps the device off.
                pnp::RecordDisable(node->InstancePath, scope, false);
                if (!pnp::DisableRecorded(node->InstancePath))
                    pnp::StartEnabled(node);
                break;
            case DICS_DISABLE:
                // Recorded even when a driver vetoes the stop: from the next boot the device
                // stays off.
                pnp::RecordDisable(node->InstancePath, scope, true);
                stopped = pnp::StopDisabled(node);
                break;
            default:
                stopped = pnp::Restart(node);
                break;
        }
        outcome = stopped ? Outcome::Done : Outcome::AtRestart;
        return true;
    });
    return Finish(element,
                  std::string("DIF_PROPERTYCHANGE ") + ChangeName(change) +
                      (global ? " (global)" : " (this hardware profile)"),
                  outcome);
}

BOOL RemoveDevice(DeviceInfoSet &, Element &element) {
    // Without removal parameters Windows removes the device from every hardware profile.
    const auto *params = ClassInstallParamsOf<SP_REMOVEDEVICE_PARAMS>(element, DIF_REMOVE);
    DWORD scope = params != nullptr ? params->Scope : DI_REMOVEDEVICE_GLOBAL;
    if (scope == DI_REMOVEDEVICE_CONFIGSPECIFIC) {
        Unmodelled("SetupDiCallClassInstaller",
                   "DIF_REMOVE from one hardware profile (DI_REMOVEDEVICE_CONFIGSPECIFIC)",
                   __builtin_return_address(0));
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (scope != DI_REMOVEDEVICE_GLOBAL)
        return Fail(ERROR_INVALID_FLAGS, FALSE);
    if (!user::CallerIsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    Outcome outcome = Outcome::NoDevice;
    pnp::RunAndWait([&] {
        if (pnp::DeviceNode *node = pnp::NodeOfInstance(element.InstanceId)) {
            std::u16string path = node->InstancePath;
            if (pnp::Uninstall(node)) {
                outcome = Outcome::Done;
            } else {
                pnp::RecordPendingRemoval(path);
                outcome = Outcome::AtRestart;
            }
        } else if (FindRegistered(element.InstanceId)) {
            // A phantom has only its registration to lose.
            pnp::DeleteDeviceKeys(element.InstanceId);
            outcome = Outcome::Done;
        }
        return true;
    });
    return Finish(element, "DIF_REMOVE", outcome);
}

} // namespace winsim::setupapi
