// A control program's session with the Kestrel bus, through the Win32 calls any program uses:
// it finds the bus through its device interface, checks the version and the port count, plugs
// ports 9 and 10 (a null-modem pair) in and waits for Plug and Play to enumerate them and their
// function driver to name them, opens both by their COM names, writes on each and reads the bytes
// on the other, unplugs them and checks they are gone and the bus still answers. One line a step;
// exit status 0 when every step held.
//   bus_check.exe            every step
//   bus_check.exe /noports   the bus only
//   bus_check.exe /stage     stages the port function driver stand-in as Setup stages the port
//                            function driver: Plover.inf in the driver store, Plover.sys among
//                            the system's drivers
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>
#include <winioctl.h>

#include <bus_interface.h>

#include <stdio.h>

namespace {

constexpr ULONG PairSerials[2] = {9, 10};
// The port's hardware IDs as the package's function-driver INF names them.
constexpr WCHAR PortIds[] = L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover\0"
                            L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\CompatiblePlover\0";
constexpr DWORD EnumerationTimeoutMs = 20000;

int Fail(const char *step) {
    printf("FAILED: %s (error %lu)\n", step, GetLastError());
    return 1;
}

// The COM name the function driver gave the port, from the device map it names ports in.
bool ComNameOf(ULONG serial, WCHAR *name, DWORD capacity) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    // The stand-in names its devices \Device\PloverN and its ports COM<UI number>, the serial.
    WCHAR wanted[16];
    wsprintfW(wanted, L"COM%lu", serial);
    bool found = false;
    for (DWORD i = 0; !found; ++i) {
        WCHAR valueName[64], data[16];
        DWORD nameChars = ARRAYSIZE(valueName), dataBytes = sizeof data - sizeof(WCHAR), type = 0;
        if (RegEnumValueW(key, i, valueName, &nameChars, nullptr, &type,
                          reinterpret_cast<BYTE *>(data), &dataBytes) != ERROR_SUCCESS)
            break;
        data[dataBytes / sizeof(WCHAR)] = L'\0';
        found = type == REG_SZ && lstrcmpiW(data, wanted) == 0 &&
                static_cast<DWORD>(lstrlenW(data)) < capacity;
        if (found)
            lstrcpyW(name, data);
    }
    RegCloseKey(key);
    return found;
}

bool WaitForComName(ULONG serial, WCHAR name[16]) {
    for (DWORD waited = 0; waited < EnumerationTimeoutMs; waited += 100) {
        if (ComNameOf(serial, name, 16))
            return true;
        Sleep(100);
    }
    return false;
}

HANDLE OpenPort(const WCHAR *comName) {
    WCHAR path[32];
    wsprintfW(path, L"\\\\.\\%s", comName);
    HANDLE port =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port != INVALID_HANDLE_VALUE) {
        // A read returns what has arrived, waiting up to half a second for the first byte.
        COMMTIMEOUTS timeouts = {MAXDWORD, 0, 500, 0, 2000};
        if (!SetCommTimeouts(port, &timeouts)) {
            CloseHandle(port);
            return INVALID_HANDLE_VALUE;
        }
    }
    return port;
}

// Writes on `from` and reads the same bytes on `to`.
bool Carry(HANDLE from, HANDLE to, const char *text) {
    DWORD length = lstrlenA(text), written = 0, read = 0;
    char received[64] = {};
    if (!WriteFile(from, text, length, &written, nullptr) || written != length)
        return false;
    if (!ReadFile(to, received, sizeof received - 1, &read, nullptr))
        return false;
    if (read == length && lstrcmpA(received, text) == 0)
        return true;
    printf("wrote \"%s\", read %lu bytes: \"%s\"\n", text, read, received);
    return false;
}

// The bus's device path, from the first present interface of its class.
bool FindBus(WCHAR *path, DWORD capacity) {
    HDEVINFO set = SetupDiGetClassDevsW(&BusInterfaceGuid, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    bool found = false;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &BusInterfaceGuid, 0, &data)) {
        alignas(8)
            BYTE buffer[sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + MAX_PATH * sizeof(WCHAR)];
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer, nullptr, nullptr) &&
            lstrlenW(detail->DevicePath) < static_cast<int>(capacity)) {
            lstrcpyW(path, detail->DevicePath);
            found = true;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool Control(HANDLE bus, DWORD code, void *input, DWORD inputBytes, ULONG *answer) {
    DWORD returned = 0;
    ULONG value = 0;
    BOOL done = DeviceIoControl(bus, code, input, inputBytes, answer != nullptr ? &value : nullptr,
                                answer != nullptr ? sizeof value : 0, &returned, nullptr);
    if (!done || (answer != nullptr && returned != sizeof value))
        return false;
    if (answer != nullptr)
        *answer = value;
    return true;
}

// The COM port interface class (GUID_DEVINTERFACE_COMPORT).
constexpr GUID ComPortInterface = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

// How many ports with the port's hardware IDs are there, counted by their COM port interfaces,
// which the function driver enables while a port is started: Wine's SetupAPI lists every device
// it has seen as present, gone or not, but only enabled interfaces as present.
ULONG PortsEnumerated() {
    HDEVINFO set = SetupDiGetClassDevsW(&ComPortInterface, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return 0;
    ULONG found = 0;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        WCHAR ids[512];
        if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                              reinterpret_cast<BYTE *>(ids), sizeof ids - 4,
                                              nullptr))
            found += lstrcmpiW(ids, PortIds) == 0;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool WaitForEnumeration(ULONG ports) {
    for (DWORD waited = 0; waited < EnumerationTimeoutMs; waited += 100) {
        if (PortsEnumerated() == ports)
            return true;
        Sleep(100);
    }
    return false;
}

} // namespace

int Stage() {
    WCHAR inf[MAX_PATH], target[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH - 16, inf);
    if (length == 0 || length >= MAX_PATH - 16)
        return Fail("the current folder");
    lstrcatW(inf, L"\\Plover.inf");
    WCHAR staged[MAX_PATH];
    PWSTR stagedName = nullptr;
    if (!SetupCopyOEMInfW(inf, nullptr, SPOST_PATH, 0, staged, MAX_PATH, nullptr, &stagedName) ||
        stagedName == nullptr || stagedName - staged > MAX_PATH - 16)
        return Fail("staging Plover.inf");
    // Plover.sys also beside the staged INF: Wine's SetupAPI, installing the first port from the
    // staged INF, stages it again from its own folder, so that the INF's recorded source becomes
    // that folder and the next port's install looks for Plover.sys there (and, not finding it,
    // retries the copy without end).
    lstrcpyW(stagedName, L"Plover.sys");
    if (!CopyFileW(L"Plover.sys", staged, FALSE))
        return Fail("copying Plover.sys beside the staged INF");
    length = GetSystemDirectoryW(target, MAX_PATH - 24);
    if (length == 0 || length >= MAX_PATH - 24)
        return Fail("the system folder");
    lstrcatW(target, L"\\drivers\\Plover.sys");
    if (!CopyFileW(L"Plover.sys", target, FALSE))
        return Fail("copying Plover.sys");
    printf("staged Plover.inf and Plover.sys\n");
    return 0;
}

int wmain(int argc, wchar_t *argv[]) {
    if (argc == 2 && lstrcmpiW(argv[1], L"/stage") == 0)
        return Stage();
    bool ports = !(argc == 2 && lstrcmpiW(argv[1], L"/noports") == 0);
    if (argc > 1 && ports) {
        printf("usage: bus_check.exe [/noports]\n");
        return 2;
    }
    WCHAR path[MAX_PATH];
    if (!FindBus(path, MAX_PATH))
        return Fail("no bus interface is present");
    char narrow[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr);
    printf("bus: %s\n", narrow);
    HANDLE bus =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (bus == INVALID_HANDLE_VALUE)
        return Fail("opening the bus");

    ULONG version = 0, count = 0;
    if (!Control(bus, IOCTL_BUS_GET_VERSION, nullptr, 0, &version) ||
        version != KESTREL_BUS_VERSION)
        return Fail("the bus version");
    printf("version: 0x%lx\n", version);
    if (!Control(bus, IOCTL_BUS_GET_PORT_COUNT, nullptr, 0, &count) || count != 0)
        return Fail("the port count before plugging in");
    printf("ports: %lu\n", count);
    if (!ports) {
        CloseHandle(bus);
        printf("bus check passed without ports\n");
        return 0;
    }

    // One port after the other, each enumerated and named before the next comes, as a user
    // plugs ports in from the control panel.
    WCHAR names[2][16];
    for (ULONG i = 0; i < 2; ++i) {
        ULONG serial = PairSerials[i];
        alignas(8) BYTE plugIn[PLUGIN_REQUEST_FIXED_SIZE + sizeof PortIds];
        auto *request = reinterpret_cast<PlugInRequest *>(plugIn);
        request->Size = PLUGIN_REQUEST_FIXED_SIZE;
        request->SerialNo = serial;
        CopyMemory(request->HardwareIds, PortIds, sizeof PortIds);
        if (!Control(bus, IOCTL_BUS_PLUGIN_PORT, plugIn, sizeof plugIn, nullptr))
            return Fail("plugging a port in");
        if (!Control(bus, IOCTL_BUS_GET_PORT_COUNT, nullptr, 0, &count) || count != i + 1)
            return Fail("the port count after plugging in");
        printf("plugged in port %lu, ports: %lu\n", serial, count);
        if (!WaitForEnumeration(i + 1))
            return Fail("Plug and Play enumerating the port");
        if (!WaitForComName(serial, names[i]))
            return Fail("the function driver naming the port");
        printf("port %lu enumerated and named %ls\n", serial, names[i]);
    }

    HANDLE opened[2] = {OpenPort(names[0]), OpenPort(names[1])};
    if (opened[0] == INVALID_HANDLE_VALUE || opened[1] == INVALID_HANDLE_VALUE)
        return Fail("opening the ports");
    printf("ports opened\n");
    if (!Carry(opened[0], opened[1], "nine to ten"))
        return Fail("the bytes written on port 9 read on port 10");
    if (!Carry(opened[1], opened[0], "ten to nine"))
        return Fail("the bytes written on port 10 read on port 9");
    printf("written and read both ways\n");
    CloseHandle(opened[0]);
    CloseHandle(opened[1]);
    if (!Control(bus, IOCTL_BUS_GET_PORT_COUNT, nullptr, 0, &count) || count != 2)
        return Fail("the port count while the ports are present");
    printf("ports: %lu\n", count);

    PortSelectRequest unplug = {sizeof unplug, 0, {0, 0}}; // 0: every port
    if (!Control(bus, IOCTL_BUS_UNPLUG_PORT, &unplug, sizeof unplug, nullptr))
        return Fail("unplugging the ports");
    printf("unplugged\n");
    // An unplugged port leaves the count once Plug and Play has removed it; its function driver
    // takes its COM name away, and the name no longer opens. (Wine's SetupAPI goes on listing
    // the removed devices and their interfaces as present, so they are not asked.)
    for (DWORD waited = 0;; waited += 100) {
        if (!Control(bus, IOCTL_BUS_GET_PORT_COUNT, nullptr, 0, &count))
            return Fail("the port count after unplugging");
        if (count == 0)
            break;
        if (waited >= EnumerationTimeoutMs)
            return Fail("the port count falling to 0 after unplugging");
        Sleep(100);
    }
    printf("ports: %lu\n", count);
    WCHAR gone[16];
    if (ComNameOf(PairSerials[0], gone, 16) || ComNameOf(PairSerials[1], gone, 16))
        return Fail("the ports' COM names outliving them");
    for (const WCHAR *name : names) {
        HANDLE late = OpenPort(name);
        if (late != INVALID_HANDLE_VALUE) {
            CloseHandle(late);
            return Fail("a COM name opening after its port went");
        }
    }
    printf("ports gone\n");
    if (!Control(bus, IOCTL_BUS_GET_VERSION, nullptr, 0, &version) ||
        version != KESTREL_BUS_VERSION)
        return Fail("the bus answering after the unplug");
    printf("bus still answers: 0x%lx\n", version);
    CloseHandle(bus);
    printf("bus check passed\n");
    return 0;
}
