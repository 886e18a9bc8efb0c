/* kestrel_panel: a small control program for the Kestrel bus, in C, through the Win32 calls any
 * program uses. It finds the bus through its device interface, checks the interface version,
 * plugs port 5 in, attaches the distributor's filter above the real serial port, applies a
 * settings block, reads the filter's state back, then detaches and unplugs again. It prints
 * each step; exit status 0 when every step held, 1 at the first that did not.
 *
 *   kestrel_panel.exe [DEVICE]    DEVICE: the real port's kernel name, \Device\Serial0 if none
 *
 * Windows: built by the Windows build (kestrel_panel.exe). The simulated PC runs the same
 * source, built for it, as a program on its disk. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <windows.h>
#include <winioctl.h>
#include <cfgmgr32.h>

#include <bus_interface.h>
#include <distributor_interface.h>

#define PORT_SERIAL 5

/* Text to standard output through the Win32 handle, as a console program writes. */
static void Say(const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0)
        return;
    if (length >= (int)sizeof line)
        length = (int)sizeof line - 1;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)length, &written, NULL);
}

static int Failed(const char *step) {
    Say("FAILED: %s (error %lu)\n", step, (unsigned long)GetLastError());
    return 1;
}

/* One control request, answered at once; `answer` receives a ULONG when not null. */
static BOOL Control(HANDLE bus, DWORD code, const void *input, DWORD inputSize, ULONG *answer) {
    DWORD returned = 0;
    ULONG value = 0;
    BOOL done = DeviceIoControl(bus, code, (void *)input, inputSize, answer ? &value : NULL,
                                answer ? sizeof value : 0, &returned, NULL);
    if (done && answer != NULL) {
        if (returned != sizeof value)
            return FALSE;
        *answer = value;
    }
    return done;
}

/* The first present bus interface, as a path CreateFileW opens. */
static BOOL FindBus(WCHAR *path, ULONG capacity) {
    GUID guid = BusInterfaceGuid;
    ULONG size = 0;
    if (CM_Get_Device_Interface_List_SizeW(&size, &guid, NULL,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
        size <= 1 || size > capacity)
        return FALSE;
    return CM_Get_Device_Interface_ListW(&guid, NULL, path, capacity,
                                         CM_GET_DEVICE_INTERFACE_LIST_PRESENT) == CR_SUCCESS &&
           path[0] != 0;
}

/* The session, on the open bus. */
static int Session(HANDLE bus, const char *realPort) {
    ULONG version = 0, count = 0, filters = 0, state = 0;
    if (!Control(bus, IOCTL_BUS_GET_VERSION, NULL, 0, &version) || version != KESTREL_BUS_VERSION)
        return Failed("the bus interface version");
    Say("bus interface version 0x%04lX\n", (unsigned long)version);

    /* The fixed part, then the hardware IDs as a multi-string: each ends in a NUL, the list in
     * one more. */
    static const WCHAR ids[] = L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover\0";
    BYTE plugIn[PLUGIN_REQUEST_FIXED_SIZE + sizeof ids];
    PlugInRequest *request = (PlugInRequest *)plugIn;
    request->Size = PLUGIN_REQUEST_FIXED_SIZE;
    request->SerialNo = PORT_SERIAL;
    memcpy(plugIn + PLUGIN_REQUEST_FIXED_SIZE, ids, sizeof ids);
    if (!Control(bus, IOCTL_BUS_PLUGIN_PORT, plugIn, sizeof plugIn, NULL))
        return Failed("plugging port 5 in");
    if (!Control(bus, IOCTL_BUS_GET_PORT_COUNT, NULL, 0, &count))
        return Failed("the port count");
    Say("plugged in port %d: %lu port(s) on the bus\n", PORT_SERIAL, (unsigned long)count);

    /* The filter goes above the real port while no program holds the port open. */
    if (!Control(bus, IOCTL_DISTRIBUTOR_ATTACH_FILTER, realPort, (DWORD)strlen(realPort) + 1, NULL))
        return Failed("attaching the filter");
    DistributorSettings settings;
    memset(&settings, 0, sizeof settings);
    settings.Mode = DISTRIBUTOR_MODE_READ; /* the ports get what the real port reads */
    settings.ExcludedPort = 0xFFFFFFFF;    /* none */
    settings.TargetPort = PORT_SERIAL;
    for (int i = 0; i < 8; ++i)
        settings.PortWriteEnable[i] = 1;
    if (!Control(bus, IOCTL_DISTRIBUTOR_SET_SETTINGS, &settings, sizeof settings, NULL))
        return Failed("applying the settings");
    if (!Control(bus, IOCTL_DISTRIBUTOR_GET_FILTER_COUNT, NULL, 0, &filters) ||
        !Control(bus, IOCTL_DISTRIBUTOR_GET_FILTER_STATE, NULL, 0, &state))
        return Failed("reading the filter back");
    Say("filter above %s: %lu filter(s), state %lu\n", realPort, (unsigned long)filters,
        (unsigned long)state);

    if (!Control(bus, IOCTL_DISTRIBUTOR_STOP, NULL, 0, NULL) ||
        !Control(bus, IOCTL_DISTRIBUTOR_DETACH_FILTER, NULL, 0, NULL))
        return Failed("stopping and detaching the filter");
    PortSelectRequest unplug;
    memset(&unplug, 0, sizeof unplug);
    unplug.Size = sizeof unplug;
    unplug.SerialNo = PORT_SERIAL;
    /* The port leaves once Plug and Play has removed it; until then the bus still counts it. */
    if (!Control(bus, IOCTL_BUS_UNPLUG_PORT, &unplug, sizeof unplug, NULL))
        return Failed("unplugging port 5");
    Say("filter detached, port %d unplugged\n", PORT_SERIAL);
    return 0;
}

static int Run(const char *realPort) {
    WCHAR path[512];
    if (!FindBus(path, sizeof path / sizeof path[0]))
        return Failed("no Kestrel bus interface is present");
    /* Read access is all the control codes need. */
    HANDLE bus = CreateFileW(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (bus == INVALID_HANDLE_VALUE)
        return Failed("opening the bus");
    int result = Session(bus, realPort);
    CloseHandle(bus);
    return result;
}

/* The device name from the command line, as ANSI text; the default when none is given. */
static int RunWith(const WCHAR *arguments) {
    char realPort[128] = "\\Device\\Serial0";
    if (arguments != NULL && arguments[0] != 0)
        WideCharToMultiByte(CP_ACP, 0, arguments, -1, realPort, sizeof realPort, NULL, NULL);
    return Run(realPort);
}

/* A console program on Windows; the simulated PC starts programs at wWinMain. */
int wmain(int argc, WCHAR **argv) {
    return RunWith(argc > 1 ? argv[1] : NULL);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show) {
    (void)instance;
    (void)previous;
    (void)show;
    return RunWith(commandLine);
}
