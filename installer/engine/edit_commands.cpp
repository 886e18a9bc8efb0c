// The editing commands: classfilter edits a setup class's filter-driver list, sethwid the
// hardware IDs of root-enumerated devices, each with a small language of one-character edits.
#include "commands.h"
#include "selection.h"

#include "ascii_case.h"

#include "EngineMessages.h"

#include <new>

namespace {

// The list without entry `at`, or with `name` inserted before entry `at`; null when out of
// memory. The old list is freed on success only.
IdList Edited(IdList ids, int at, LPCWSTR name) {
    int count = IdListCount(ids);
    // One place more than the list has, for an insertion. The array only borrows the strings, so
    // the old list must live until BuildIdListFrom has made the new one.
    LPCWSTR *parts = new (std::nothrow) LPCWSTR[count + 1];
    if (parts == nullptr)
        return nullptr;
    int n = 0;
    // For [a, b, c] and at 1, a null name gives [a, c], and the name x gives [a, x, b, c].
    for (int i = 0; i < count; ++i) {
        if (i == at && name != nullptr)
            parts[n++] = name;
        if (i != at || name != nullptr)
            parts[n++] = ids[i];
    }
    // The loop stops before count, so an insertion at the end is done here.
    if (at >= count && name != nullptr)
        parts[n++] = name;
    IdList edited = BuildIdListFrom(parts, n);
    delete[] parts;
    if (edited != nullptr)
        FreeIdList(ids);
    return edited;
}

// The first entry from `from` on equal to `name`, or -1.
int Find(IdList ids, int from, LPCWSTR name) {
    for (int i = from < 0 ? 0 : from; ids[i] != nullptr; ++i)
        if (ascii_case::Equal(ids[i], name))
            return i;
    return -1;
}

// Whether the service is installed on the machine: its manager and it open for reading.
bool ServiceInstalled(LPCWSTR machine, LPCWSTR name) {
    SC_HANDLE manager = OpenSCManagerW(machine, nullptr, GENERIC_READ);
    // Missing read access to the manager or the service counts as not installed, too.
    if (manager == nullptr)
        return false;
    SC_HANDLE service = OpenServiceW(manager, name, GENERIC_READ);
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

// The size in bytes of a list as a multi-string value, its final empty string included.
DWORD MultiStringSize(IdList ids) {
    // The 1 is the closing empty string: [ab, c] takes 3 + 2 + 1 = 6 characters, 12 bytes.
    DWORD chars = 1;
    for (int i = 0; ids[i] != nullptr; ++i)
        chars += lstrlenW(ids[i]) + 1;
    return chars * sizeof(WCHAR);
}

// Applies classfilter's edits in order to `*ids`; ResultOk, or the result that ends the command.
// *changed tells whether any inserted or deleted.
int ApplyFilterEdits(LPCWSTR machine, int count, LPCWSTR edits[], IdList *ids, bool *changed) {
    // position is the entry last found, inserted or deleted, -1 for none. after is the step from
    // there to where the next search or + goes: 1 normally, 0 after a deletion, because the
    // following entry has moved into position.
    int position = -1, after = 1;
    for (int e = 0; e < count; ++e) {
        LPCWSTR edit = edits[e];
        if (edit[0] == L'=') {
            position = -1;
            after = 1;
            // A lone = only goes back to the start; with more behind it, as in `=@x`, the rest is
            // an edit of its own.
            if (*++edit == L'\0')
                continue;
        }
        WCHAR op = edit[0];
        LPCWSTR name = edit + 1;
        if ((op != L'@' && op != L'!' && op != L'+' && op != L'-') || name[0] == L'\0')
            return ResultUsage;
        int at;
        IdList edited;
        switch (op) {
            case L'@':
            case L'!':
                // The search starts behind the current position, so a second `@x` finds the next x
                // and fails if there is none.
                at = Find(*ids, position + after, name);
                if (at < 0)
                    return ResultFail;
                position = at;
                after = 1;
                // This continues the loop over the edits, past the code below that takes over a
                // new list, since @ only moves the position.
                if (op == L'@')
                    continue;
                edited = Edited(*ids, at, nullptr);
                after = 0;
                break;
            default:
                // A class filter whose service does not exist can keep the class's devices from
                // starting, so such a name ends the command before anything is written.
                if (!ServiceInstalled(machine, name))
                    return ResultFail;
                // In [a, b] after `@a`, `+x` gives [a, x, b] and `-x` gives [x, a, b]. With no
                // position, + goes to the end and - to the front.
                if (op == L'+')
                    at = position < 0 ? IdListCount(*ids) : position + after;
                else
                    at = position < 0 ? 0 : position;
                edited = Edited(*ids, at, name);
                position = at;
                // The next + goes behind the name just inserted, so `+x +y` keeps that order.
                after = 1;
                break;
        }
        // The old list is still in *ids then, and ClassFilter frees it.
        if (edited == nullptr)
            return ResultFail;
        *ids = edited;
        *changed = true;
    }
    return ResultOk;
}

// Writes the list as the value, or deletes the value for an empty list (a missing value is
// as good as deleted).
bool WriteFilterList(HKEY key, LPCWSTR valueName, IdList ids) {
    if (ids[0] == nullptr) {
        LONG error = RegDeleteValueW(key, valueName);
        return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND;
    }
    return RegSetValueExW(key, valueName, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(ids[-1]),
                          MultiStringSize(ids)) == ERROR_SUCCESS;
}

int ClassFilter(const OutputBufferRecord &output, LPCWSTR machine, int argc, LPCWSTR argv[],
                HKEY key, LPCWSTR valueName) {
    IdList current = ReadRegistryIdList(key, valueName);
    if (argc == 2) {
        AppendMessageTo(output, MSG_CLASSFILTER_UNCHANGED);
        PrintIdList(current, 1);
        FreeIdList(current);
        return ResultOk;
    }
    IdList ids = CopyIdList(current);
    FreeIdList(current);
    if (ids == nullptr)
        return ResultFail;
    bool changed = false;
    int result = ApplyFilterEdits(machine, argc - 2, argv + 2, &ids, &changed);
    if (result == ResultOk) {
        if (!changed) {
            AppendMessageTo(output, MSG_CLASSFILTER_UNCHANGED);
            PrintIdList(ids, 1);
        } else if (WriteFilterList(key, valueName, ids)) {
            AppendMessageTo(output, MSG_CLASSFILTER_CHANGED);
            PrintIdList(ids, 1);
            result = ResultReboot;
        } else {
            result = ResultFail;
        }
    }
    FreeIdList(ids);
    return result;
}

struct HardwareIdContext {
    int EditCount;
    LPCWSTR *Edits;
    DWORD Property;
    DWORD Skipped;
    DWORD Modified;
    const OutputBufferRecord *Output;
};

// Applies one sethwid edit: every entry equal to `id` taken out, then (unless deleting) `id`
// put at `position` of the old list (-1 or past the end: at the end).
IdList ApplyHardwareIdEdit(IdList ids, int position, LPCWSTR id, bool remove) {
    int count = IdListCount(ids);
    LPCWSTR *parts = new (std::nothrow) LPCWSTR[count + 1];
    if (parts == nullptr)
        return nullptr;
    int at = (position < 0 || position > count) ? count : position;
    int n = 0;
    for (int i = 0; i <= count; ++i) {
        if (i == at && !remove)
            parts[n++] = id;
        if (i < count && !ascii_case::Equal(ids[i], id))
            parts[n++] = ids[i];
    }
    IdList edited = BuildIdListFrom(parts, n);
    delete[] parts;
    if (edited != nullptr)
        FreeIdList(ids);
    return edited;
}

int EditHardwareIds(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD /*index*/, void *context) {
    auto *edit = static_cast<HardwareIdContext *>(context);
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    detail.cbSize = sizeof detail;
    InstanceIdText id;
    ULONG status = 0, problem = 0;
    if (!SetupDiGetDeviceInfoListDetailW(devices, &detail) ||
        !ReadInstanceId(devices, device, id) ||
        CM_Get_DevNode_Status_Ex(&status, &problem, device->DevInst, 0,
                                 detail.RemoteMachineHandle) != CR_SUCCESS)
        return 0;
    if (!(status & DN_ROOT_ENUMERATED)) {
        PrintOut(L"%-60s: ", id);
        AppendMessageTo(*edit->Output, MSG_SETHWID_NOT_ROOT);
        ++edit->Skipped;
        return 0;
    }
    IdList ids = ReadDeviceIdList(devices, device, edit->Property);
    if (ids == nullptr && (ids = CopyIdList(nullptr)) == nullptr)
        return ResultFail;
    int position = -1;
    for (int e = 0; e < edit->EditCount; ++e) {
        LPCWSTR text = edit->Edits[e];
        bool remove = false;
        switch (text[0]) {
            case L'=':
                FreeIdList(ids);
                if ((ids = CopyIdList(nullptr)) == nullptr)
                    return ResultFail;
                position = 0;
                ++text;
                break;
            case L'+':
                position = 0;
                ++text;
                break;
            case L'-':
                position = -1;
                ++text;
                break;
            case L'!':
                position = -2;
                remove = true;
                ++text;
                break;
            default:
                remove = position == -2;
                break;
        }
        if (text[0] == L'\0') {
            FreeIdList(ids);
            return ResultUsage;
        }
        IdList edited = ApplyHardwareIdEdit(ids, position, text, remove);
        if (edited == nullptr) {
            FreeIdList(ids);
            return ResultFail;
        }
        ids = edited;
        ++position;
    }
    bool empty = ids[0] == nullptr;
    BOOL written = SetupDiSetDeviceRegistryPropertyW(
        devices, device, edit->Property, empty ? nullptr : reinterpret_cast<const BYTE *>(ids[-1]),
        empty ? 0 : MultiStringSize(ids));
    if (!written) {
        FreeIdList(ids);
        return ResultFail;
    }
    ++edit->Modified;
    PrintOut(L"%-60s: ", id);
    for (int i = 0; ids[i] != nullptr; ++i)
        PrintOut(i == 0 ? L"%s" : L",%s", ids[i]);
    PrintOut(L"\n");
    FreeIdList(ids);
    return 0;
}

} // namespace

int CmdClassFilter(LPCWSTR /*baseName*/, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    if (argc < 2 || argv[0][0] == L'\0')
        return ResultUsage;
    GUID classGuid;
    DWORD count = 0;
    if ((!SetupDiClassGuidsFromNameExW(argv[0], &classGuid, 1, &count, machine, nullptr) &&
         GetLastError() != ERROR_INSUFFICIENT_BUFFER) ||
        count == 0)
        return ResultFail;
    LPCWSTR valueName;
    if (ascii_case::Equal(argv[1], L"upper"))
        valueName = L"UpperFilters";
    else if (ascii_case::Equal(argv[1], L"lower"))
        valueName = L"LowerFilters";
    else
        return ResultUsage;
    HKEY key = SetupDiOpenClassRegKeyExW(&classGuid, KEY_READ | (argc > 2 ? KEY_WRITE : 0),
                                         DIOCR_INSTALLER, machine, nullptr);
    if (key == INVALID_HANDLE_VALUE)
        return ResultFail;
    int result = ClassFilter(OutputBuffer, machine, argc, argv, key, valueName);
    RegCloseKey(key);
    return result;
}

int CmdSetHwId(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    int split = 0;
    while (split < argc && lstrcmpW(argv[split], L":=") != 0)
        ++split;
    if (split == argc || split == 0 || split == argc - 1)
        return ResultUsage;
    HardwareIdContext context = {argc - split - 1, argv + split + 1, SPDRP_HARDWAREID, 0, 0,
                                 &OutputBuffer};
    int result = ForEachMatchingDevice(baseName, machine, DIGCF_PRESENT, split, argv,
                                       EditHardwareIds, &context);
    if (result != ResultOk)
        return result;
    if (context.Modified != 0)
        AppendMessage(MSG_SETHWID_MODIFIED, context.Modified, context.Skipped);
    else if (context.Skipped != 0)
        AppendMessage(MSG_SETHWID_SKIPPED, context.Skipped);
    else
        AppendMessage(MSG_SETHWID_NONE);
    return ResultOk;
}
