// A control program's session with the Kestrel bus, through the Win32 calls any program uses:
// it finds the bus through its device interface, checks the version and the port count, plugs
// port 7 in and waits for Plug and Play to enumerate it, unplugs it, and checks that the bus
// still answers. Exit status 0 when every step held.
//   bus_check.exe            every step
//   bus_check.exe /noports   without plugging a port in, on a system whose kernel cannot
//                            create one
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>
#include <winioctl.h>

#include <bus_interface.h>

#include <stdio.h>

namespace {

constexpr ULONG SerialNo = 7;
// The port's hardware IDs as the package's function-driver INF names them.
constexpr WCHAR PortIds[] = L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover\0"
                            L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\CompatiblePlover\0";
constexpr DWORD EnumerationTimeoutMs = 20000;

int Fail(const char *step) {
    printf("FAILED: %s (error %lu)\n", step, GetLastError());
    return 1;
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

// Whether Plug and Play lists a present device with the port's first hardware ID.
bool PortEnumerated() {
    HDEVINFO set =
        SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    bool found = false;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        WCHAR ids[512];
        if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                              reinterpret_cast<BYTE *>(ids), sizeof ids - 4,
                                              nullptr))
            found = lstrcmpiW(ids, PortIds) == 0;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool WaitForEnumeration(bool present) {
    for (DWORD waited = 0; waited < EnumerationTimeoutMs; waited += 100) {
        if (PortEnumerated() == present)
            return true;
        Sleep(100);
    }
    return false;
}

} // namespace

int wmain(int argc, wchar_t *argv[]) {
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

    alignas(8) BYTE plugIn[PLUGIN_REQUEST_FIXED_SIZE + sizeof PortIds];
    auto *request = reinterpret_cast<PlugInRequest *>(plugIn);
    request->Size = PLUGIN_REQUEST_FIXED_SIZE;
    request->SerialNo = SerialNo;
    CopyMemory(request->HardwareIds, PortIds, sizeof PortIds);
    if (!Control(bus, IOCTL_BUS_PLUGIN_PORT, plugIn, sizeof plugIn, nullptr))
        return Fail("plugging port 7 in");
    if (!Control(bus, IOCTL_BUS_GET_PORT_COUNT, nullptr, 0, &count) || count != 1)
        return Fail("the port count after plugging in");
    printf("plugged in port %lu, ports: %lu\n", SerialNo, count);
    if (!WaitForEnumeration(true))
        return Fail("Plug and Play enumerating the port");
    printf("port enumerated\n");

    PortSelectRequest unplug = {sizeof unplug, SerialNo, {0, 0}};
    if (!Control(bus, IOCTL_BUS_UNPLUG_PORT, &unplug, sizeof unplug, nullptr))
        return Fail("unplugging port 7");
    if (!Control(bus, IOCTL_BUS_GET_PORT_COUNT, nullptr, 0, &count) || count != 0)
        return Fail("the port count after unplugging");
    printf("unplugged, ports: %lu\n", count);
    if (!Control(bus, IOCTL_BUS_GET_VERSION, nullptr, 0, &version) ||
        version != KESTREL_BUS_VERSION)
        return Fail("the bus answering after the unplug");
    printf("bus still answers: 0x%lx\n", version);
    CloseHandle(bus);
    printf("bus check passed\n");
    return 0;
}
