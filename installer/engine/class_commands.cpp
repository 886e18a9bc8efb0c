// The class commands: classes lists every setup class, listclass the present devices of the
// classes it names.
#include "commands.h"
#include "selection.h"

#include "EngineMessages.h"

#include <strsafe.h>
#include <cfgmgr32.h>

#include <new>

namespace {

// The class's name ("?" when it cannot be read) and description (its name then).
void ReadClassTexts(const GUID &guid, LPCWSTR machine, WCHAR (&name)[MAX_CLASS_NAME_LEN],
                    WCHAR (&description)[LINE_LEN]) {
    if (!SetupDiClassNameFromGuidExW(&guid, name, MAX_CLASS_NAME_LEN, nullptr, machine, nullptr))
        StringCchCopyW(name, MAX_CLASS_NAME_LEN, L"?");
    if (!SetupDiGetClassDescriptionExW(&guid, description, LINE_LEN, nullptr, machine, nullptr))
        StringCchCopyW(description, LINE_LEN, name);
}

// The GUIDs a fill-in call gives, grown to the count it reports while the room is too small;
// null (with *count 0) on any other failure or out of memory.
template <typename Fill> GUID *ReadGuids(DWORD room, DWORD *count, Fill fill) {
    for (;;) {
        GUID *guids = new (std::nothrow) GUID[room == 0 ? 1 : room];
        if (guids == nullptr)
            break;
        DWORD needed = 0;
        if (fill(guids, room, &needed)) {
            *count = needed;
            return guids;
        }
        delete[] guids;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= room)
            break;
        room = needed;
    }
    *count = 0;
    return nullptr;
}

// One class of listclass: its present devices, or a word that it has none.
int ListClass(const OutputBufferRecord &output, const GUID &guid, LPCWSTR machine) {
    HDEVINFO devices =
        SetupDiGetClassDevsExW(&guid, nullptr, nullptr, DIGCF_PRESENT, nullptr, machine, nullptr);
    if (devices == INVALID_HANDLE_VALUE)
        return ResultFail;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    DWORD count = 0;
    while (SetupDiEnumDeviceInfo(devices, count, &device))
        ++count;
    WCHAR name[MAX_CLASS_NAME_LEN], description[LINE_LEN];
    ReadClassTexts(guid, machine, name, description);
    if (count == 0) {
        AppendMessageTo(output, machine != nullptr ? MSG_LISTCLASS_NONE_REMOTE : MSG_LISTCLASS_NONE,
                        name, description, machine);
    } else {
        AppendMessageTo(output,
                        machine != nullptr ? MSG_LISTCLASS_HEADER_REMOTE : MSG_LISTCLASS_HEADER,
                        count, name, description, machine);
        for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i)
            PrintDeviceSummary(devices, &device);
    }
    SetupDiDestroyDeviceInfoList(devices);
    return ResultOk;
}

} // namespace

int CmdClasses(LPCWSTR /*baseName*/, LPCWSTR machine, int /*argc*/, LPCWSTR /*argv*/[]) {
    DWORD count = 0;
    GUID *guids = ReadGuids(128, &count, [&](GUID *list, DWORD room, DWORD *needed) {
        return SetupDiBuildClassInfoListExW(0, list, room, needed, machine, nullptr);
    });
    if (guids == nullptr)
        return ResultFail;
    AppendMessage(machine != nullptr ? MSG_CLASSES_HEADER_REMOTE : MSG_CLASSES_HEADER, count,
                  machine);
    for (DWORD i = 0; i < count; ++i) {
        WCHAR name[MAX_CLASS_NAME_LEN], description[LINE_LEN];
        ReadClassTexts(guids[i], machine, name, description);
        PrintOut(L"%-20s: %s\n", name, description);
    }
    delete[] guids;
    return ResultOk;
}

int CmdListClass(LPCWSTR /*baseName*/, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    if (argc < 1)
        return ResultUsage;
    for (int a = 0; a < argc; ++a) {
        if (argv[a][0] == L'\0')
            continue;
        DWORD count = 0;
        GUID *guids = ReadGuids(16, &count, [&](GUID *list, DWORD room, DWORD *needed) {
            return SetupDiClassGuidsFromNameExW(argv[a], list, room, needed, machine, nullptr);
        });
        if (guids == nullptr)
            return ResultFail;
        if (count == 0)
            AppendMessage(machine != nullptr ? MSG_LISTCLASS_NO_CLASS_REMOTE
                                             : MSG_LISTCLASS_NO_CLASS,
                          argv[a], machine);
        int result = ResultOk;
        for (DWORD g = 0; g < count && result == ResultOk; ++g)
            result = ListClass(OutputBuffer, guids[g], machine);
        delete[] guids;
        if (result != ResultOk)
            return result;
    }
    return ResultOk;
}
