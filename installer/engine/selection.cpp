// Device selection: arguments to patterns, the walk over the selected devices, and the
// per-device helpers of the commands.
#include "selection.h"

#include "ascii_case.h"

#include <strsafe.h>

#include <new>

namespace {

using ascii_case::SameChar;
using ascii_case::StartsWith;

int Length(LPCWSTR text) {
    return lstrlenW(text);
}

struct WalkState {
    DevicePattern *Patterns = nullptr;
    int PatternCount = 0;
    HDEVINFO Devices = INVALID_HANDLE_VALUE;

    // Releases the patterns and the device set on every return path of ForEachMatchingDevice,
    // including those taken before either one exists.
    ~WalkState() {
        delete[] Patterns;
        if (Devices != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(Devices);
    }
};

bool Matches(HDEVINFO devices, PSP_DEVINFO_DATA device, const WalkState &walk) {
    for (int i = 0; i < walk.PatternCount; ++i) {
        const DevicePattern &pattern = walk.Patterns[i];
        if (pattern.IsInstanceId) {
            InstanceIdText id;
            // An unreadable ID is matched as empty text, so @* still selects the device while a
            // pattern with literal characters does not.
            if (!ReadInstanceId(devices, device, id))
                id[0] = L'\0';
            if (MatchPattern(id, pattern))
                return true;
            continue;
        }
        IdList hardware = ReadDeviceIdList(devices, device, SPDRP_HARDWAREID);
        bool found = MatchAnyId(hardware, pattern);
        FreeIdList(hardware);
        if (found)
            return true;
        IdList compatible = ReadDeviceIdList(devices, device, SPDRP_COMPATIBLEIDS);
        found = MatchAnyId(compatible, pattern);
        FreeIdList(compatible);
        if (found)
            return true;
    }
    return false;
}

} // namespace

DevicePattern ParseDevicePattern(LPCWSTR argument) {
    // The pattern points into the argument and copies nothing, so the argument must outlive it.
    // The prefixes are taken in the order @ then ': "@ROOT\*" becomes an instance ID pattern with
    // its wildcard at offset 5, "'PCI*" a hardware ID pattern whose star is an ordinary character,
    // and "'@X" the literal text "@X".
    DevicePattern pattern = {argument, nullptr, false};
    if (pattern.Text[0] == L'@') {
        pattern.IsInstanceId = true;
        ++pattern.Text;
    }
    if (pattern.Text[0] == L'\'') {
        ++pattern.Text; // the rest is literal
        return pattern;
    }
    for (LPCWSTR p = pattern.Text; *p != L'\0'; ++p)
        if (*p == L'*') {
            pattern.Wildcard = p;
            break;
        }
    return pattern;
}

bool MatchPattern(LPCWSTR id, const DevicePattern &pattern) {
    if (pattern.Wildcard == nullptr)
        return ascii_case::Equal(id, pattern.Text);
    int prefix = static_cast<int>(pattern.Wildcard - pattern.Text);
    if (!StartsWith(id, pattern.Text, prefix))
        return false;
    LPCWSTR idAt = id + prefix;
    LPCWSTR at = pattern.Wildcard;
    while (*at != L'\0') {
        if (*at == L'*') {
            ++at;
            continue;
        }
        LPCWSTR end = at;
        while (*end != L'\0' && *end != L'*')
            ++end;
        int segment = static_cast<int>(end - at);
        if (*end == L'\0') {
            // The last segment ends the ID.
            int rest = Length(idAt);
            return rest >= segment && StartsWith(idAt + rest - segment, at, segment);
        }
        // The segment's first occurrence from here on; no going back for a later one.
        for (;; ++idAt) {
            while (*idAt != L'\0' && !SameChar(*idAt, *at))
                ++idAt;
            if (*idAt == L'\0')
                return false;
            if (StartsWith(idAt, at, segment))
                break;
        }
        idAt += segment;
        at = end;
    }
    return true;
}

bool MatchAnyId(IdList ids, const DevicePattern &pattern) {
    if (ids == nullptr)
        return false;
    for (; *ids != nullptr; ++ids)
        if (MatchPattern(*ids, pattern))
            return true;
    return false;
}

IdList BuildIdList(LPWSTR block) {
    int count = 0;
    for (LPWSTR p = block; *p != L'\0'; p += Length(p) + 1)
        ++count;
    // Two extra slots: a hidden one in front that holds the block for FreeIdList, and the closing
    // null. For "A", "B" the array is block, A, B, null, and the caller gets the address of the
    // second slot. On failure the block still belongs to the caller.
    LPWSTR *slots = new (std::nothrow) LPWSTR[count + 2];
    if (slots == nullptr)
        return nullptr;
    slots[0] = block;
    int i = 1;
    for (LPWSTR p = block; *p != L'\0'; p += Length(p) + 1)
        slots[i++] = p;
    slots[i] = nullptr;
    return slots + 1;
}

IdList BuildIdListFrom(const LPCWSTR *strings, int count) {
    // One character is counted up front for the empty string that closes the block. The strings
    // themselves must not be empty, because BuildIdList stops at the first empty one.
    size_t size = 1;
    for (int i = 0; i < count; ++i)
        size += Length(strings[i]) + 1;
    LPWSTR block = new (std::nothrow) WCHAR[size];
    if (block == nullptr)
        return nullptr;
    LPWSTR at = block;
    for (int i = 0; i < count; ++i) {
        int n = Length(strings[i]);
        CopyMemory(at, strings[i], (n + 1) * sizeof(WCHAR));
        at += n + 1;
    }
    *at = L'\0';
    IdList copy = BuildIdList(block);
    if (copy == nullptr)
        delete[] block;
    return copy;
}

IdList CopyIdList(IdList ids) {
    // A null list counts as zero entries, so its copy is an empty list, not null, unless memory
    // runs out.
    return BuildIdListFrom(ids, IdListCount(ids));
}

void FreeIdList(IdList ids) {
    if (ids == nullptr)
        return;
    // Accepts only lists made by BuildIdList, whose hidden front slot holds the text block. The
    // block goes first, since its address is stored in the array freed next.
    delete[] ids[-1];
    delete[](ids - 1);
}

int IdListCount(IdList ids) {
    int count = 0;
    for (; ids != nullptr && ids[count] != nullptr;)
        ++count;
    return count;
}

void PrintIdList(IdList ids, int level) {
    for (; ids != nullptr && *ids != nullptr; ++ids) {
        PrintIndent(level);
        PrintOut(L"%s\n", *ids);
    }
}

void PrintOut(LPCWSTR format, ...) {
    WCHAR small[512];
    LPWSTR text = small;
    size_t capacity = ARRAYSIZE(small);
    LPWSTR large = nullptr;
    for (;;) {
        va_list args;
        va_start(args, format);
        HRESULT hr = StringCchVPrintfW(text, capacity, format, args);
        va_end(args);
        if (hr != STRSAFE_E_INSUFFICIENT_BUFFER || capacity >= STRSAFE_MAX_CCH / 2)
            break;
        delete[] large;
        capacity *= 2;
        large = text = new (std::nothrow) WCHAR[capacity];
        if (text == nullptr)
            return;
    }
    WriteStandardOutput(text);
    delete[] large;
}

void WriteStandardOutput(LPCWSTR text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD length = static_cast<DWORD>(lstrlenW(text)), written, mode;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text, length, &written, nullptr);
        return;
    }
    // A file or a pipe, where WriteConsoleW fails: UTF-16LE without a byte-order mark, each line
    // ended "\r\n", as the C runtime's Unicode text mode writes it. Nothing is lost to a code
    // page that lacks a character of a device's name.
    DWORD lines = 0;
    for (DWORD i = 0; i < length; ++i)
        lines += text[i] == L'\n';
    LPWSTR bytes = new (std::nothrow) WCHAR[length + lines];
    if (bytes == nullptr)
        return;
    DWORD n = 0;
    for (DWORD i = 0; i < length; ++i) {
        if (text[i] == L'\n')
            bytes[n++] = L'\r';
        bytes[n++] = text[i];
    }
    WriteFile(out, bytes, n * sizeof(WCHAR), &written, nullptr);
    delete[] bytes;
}

void PrintIndent(int level) {
    for (int i = 0; i < level; ++i)
        PrintOut(L"    ");
}

bool ReadInstanceId(HDEVINFO devices, PSP_DEVINFO_DATA device, InstanceIdText &id) {
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    detail.cbSize = sizeof detail;
    id[0] = L'\0';
    if (!SetupDiGetDeviceInfoListDetailW(devices, &detail))
        return false;
    if (CM_Get_Device_ID_ExW(device->DevInst, id, MAX_DEVICE_ID_LEN, 0,
                             detail.RemoteMachineHandle) != CR_SUCCESS) {
        id[0] = L'\0';
        return false;
    }
    // An ID that fills all MAX_DEVICE_ID_LEN characters may come back without a terminator, so the
    // buffer has one more place for it.
    id[MAX_DEVICE_ID_LEN] = L'\0';
    return true;
}

bool PrintDeviceLine(HDEVINFO devices, PSP_DEVINFO_DATA device, LPCWSTR text) {
    InstanceIdText id;
    bool read = ReadInstanceId(devices, device, id);
    // The line is printed even when the ID cannot be read; the return value tells the caller that
    // the question mark stood in for it.
    LPCWSTR shown = read ? id : L"?";
    if (text != nullptr)
        PrintOut(L"%-60s: %s\n", shown, text);
    else
        PrintOut(L"%s\n", shown);
    return read;
}

bool PrintDeviceSummary(HDEVINFO devices, PSP_DEVINFO_DATA device) {
    LPWSTR name = ReadDeviceText(devices, device, SPDRP_FRIENDLYNAME);
    if (name == nullptr)
        name = ReadDeviceText(devices, device, SPDRP_DEVICEDESC);
    bool read = PrintDeviceLine(devices, device, name);
    delete[] name;
    return read;
}

namespace {

// A value read into a buffer of `initial` bytes plus `spare` characters of room, read again once
// at the size reported when the buffer was too small and the value has type `type`; the data is
// terminated with `spare` NULs at the size returned. `read(buffer, size, &type, &size)` returns
// ERROR_SUCCESS, `tooSmall` with the type and size needed, or another error.
template <typename Read>
LPWSTR ReadValue(Read read, DWORD tooSmall, DWORD initial, DWORD spare, DWORD type) {
    DWORD size = initial;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The spare characters are allocated but not offered to the reader, which keeps room for
        // the terminators. A text starts with 1024 bytes: 513 characters allocated, 1024 bytes
        // offered. If 1500 bytes are needed, the second pass allocates 751 and offers 1500.
        DWORD chars = size / sizeof(WCHAR) + spare;
        LPWSTR buffer = new (std::nothrow) WCHAR[chars];
        if (buffer == nullptr)
            return nullptr;
        DWORD dataType = 0, returned = (chars - spare) * sizeof(WCHAR);
        DWORD error = read(reinterpret_cast<PBYTE>(buffer), &dataType, &returned);
        if (error == ERROR_SUCCESS) {
            // Registry data need not end in NUL, so terminators are added after what was returned.
            // Lists ask for two, which guarantees that the walk in BuildIdList finds its end.
            DWORD end = returned / sizeof(WCHAR);
            for (DWORD i = 0; i < spare; ++i)
                buffer[end + i] = L'\0';
            return buffer;
        }
        delete[] buffer;
        // The second failure is final, so a value that grows between the two reads gives null
        // rather than an endless loop.
        if (error != tooSmall || dataType != type || attempt != 0)
            return nullptr;
        size = returned;
    }
    return nullptr;
}

LPWSTR ReadDeviceProperty(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property, DWORD initial,
                          DWORD spare, DWORD type) {
    auto read = [&](PBYTE buffer, DWORD *dataType, DWORD *size) -> DWORD {
        DWORD required = 0;
        if (SetupDiGetDeviceRegistryPropertyW(devices, device, property, dataType, buffer, *size,
                                              &required)) {
            *size = required;
            return ERROR_SUCCESS;
        }
        *size = required;
        return GetLastError();
    };
    return ReadValue(read, ERROR_INSUFFICIENT_BUFFER, initial, spare, type);
}

IdList ListOf(LPWSTR block) {
    if (block == nullptr)
        return nullptr;
    IdList ids = BuildIdList(block);
    // The list takes over the block only when it was built; otherwise the block is freed here.
    if (ids == nullptr)
        delete[] block;
    return ids;
}

} // namespace

LPWSTR ReadDeviceText(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property) {
    return ReadDeviceProperty(devices, device, property, 1024, 1, REG_SZ);
}

IdList ReadDeviceIdList(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property) {
    return ListOf(ReadDeviceProperty(devices, device, property, 8192, 2, REG_MULTI_SZ));
}

IdList ReadRegistryIdList(HKEY key, LPCWSTR valueName) {
    auto read = [&](PBYTE buffer, DWORD *dataType, DWORD *size) -> DWORD {
        return static_cast<DWORD>(
            RegQueryValueExW(key, valueName, nullptr, dataType, buffer, size));
    };
    return ListOf(ReadValue(read, ERROR_MORE_DATA, 8192, 2, REG_MULTI_SZ));
}

int ForEachMatchingDevice(LPCWSTR /*baseName*/, LPCWSTR machine, DWORD flags, int argc,
                          LPCWSTR argv[], DeviceCallback callback, void *context) {
    if (argc < 1)
        return ResultUsage;
    GUID classGuid;
    bool haveClass = false;
    int next = 0;
    if (argv[0][0] == L'=' && argv[0][1] != L'\0') {
        DWORD count = 0;
        if (!SetupDiClassGuidsFromNameExW(argv[0] + 1, &classGuid, 1, &count, machine, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return ResultFail;
        if (count == 0)
            return ResultOk; // no such class: no device
        haveClass = true;
        ++next;
    }
    bool all = false;
    if (next < argc && argv[next][0] == L'*' && argv[next][1] == L'\0') {
        all = true;
        ++next;
    } else if (next >= argc) {
        all = true;
    }

    // The arguments after "*" are parsed too: their exact instance IDs still join the set.
    WalkState walk;
    bool search = false;
    walk.PatternCount = argc - next;
    if (walk.PatternCount > 0) {
        walk.Patterns = new (std::nothrow) DevicePattern[walk.PatternCount];
        if (walk.Patterns == nullptr)
            return ResultFail;
    }
    for (int i = 0; i < walk.PatternCount; ++i) {
        walk.Patterns[i] = ParseDevicePattern(argv[next + i]);
        if (walk.Patterns[i].Wildcard != nullptr || !walk.Patterns[i].IsInstanceId)
            search = true;
    }
    const GUID *cls = haveClass ? &classGuid : nullptr;
    if (search || all)
        walk.Devices = SetupDiGetClassDevsExW(cls, nullptr, nullptr,
                                              flags | (haveClass ? 0 : DIGCF_ALLCLASSES), nullptr,
                                              machine, nullptr);
    else
        walk.Devices = SetupDiCreateDeviceInfoListExW(cls, nullptr, machine, nullptr);
    if (walk.Devices == INVALID_HANDLE_VALUE)
        return ResultFail;
    // Exact instance IDs join the set whether present or not.
    for (int i = 0; i < walk.PatternCount; ++i)
        if (walk.Patterns[i].IsInstanceId && walk.Patterns[i].Wildcard == nullptr)
            SetupDiOpenDeviceInfoW(walk.Devices, walk.Patterns[i].Text, nullptr, 0, nullptr);

    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    detail.cbSize = sizeof detail;
    if (!SetupDiGetDeviceInfoListDetailW(walk.Devices, &detail))
        return ResultFail;

    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(walk.Devices, index, &device); ++index) {
        if (!all && search && !Matches(walk.Devices, &device, walk))
            continue;
        if (int result = callback(walk.Devices, &device, index, context); result != 0)
            return result;
    }
    return ResultOk;
}
