/*
 * Builds the simulated PC, issues its I/O and prints the figures for the benchmarks. Constructing
 * a Pc installs the driver, waits for Plug and Play, opens the bus and adds the real serial port;
 * ports are then plugged in and opened by number. Bus requests go through Control, which turns
 * each overlapped call into a blocking one, while port reads stay overlapped through Request. A
 * failed setup step ends the process through Fail, so callers get no error to handle. Handles
 * opened through a Pc stay on its list until Close or the destructor closes them.
 */
#include "support.h"

#include <cfgmgr32.h>
#include <winsim/executive.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace bench {

namespace {

std::string Json(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Number(double value) {
    // JSON has no NaN or infinity, and Percentile returns NaN for an empty sample set.
    if (!std::isfinite(value))
        return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// What the bus's port function driver stand-in binds to, as the package's ports carry it.
constexpr char16_t kPortHardwareId[] = u"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover";

// What the package's INF sets on the bus: administrators and the system only, one handle.
winsim::DeviceProperties BusProperties() {
    winsim::DeviceProperties properties;
    properties.Exclusive = true;
    properties.Security = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    return properties;
}

// Widens char by char without decoding, so it is right for ASCII only.
std::u16string Wide(const std::string &ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

} // namespace

void Fail(const std::string &what) {
    std::fprintf(stderr, "benchmark failed: %s (last error %lu)\n", what.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    // _Exit neither flushes stdio nor runs destructors, so the message is flushed here and a Pc
    // still alive is not shut down.
    std::fflush(stderr);
    std::_Exit(1);
}

double Milliseconds(Clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty())
        return NAN;
    std::sort(samples.begin(), samples.end());
    // Nearest rank, counted from 1: with 20 samples, p = 0.5 gives rank 10 (index 9) and p = 1.0
    // gives rank 20, the maximum. The clamp lifts p = 0 to rank 1, which would otherwise index
    // before the start.
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double TimerResolutionMs() {
    // The simulator counts in 100 ns units, 10,000 to a millisecond: 156,250 becomes 15.625 ms.
    return winsim::TimerResolution() / 10000.0;
}

std::string Text(const char *format, double a, double b) {
    char text[160];
    // Text beyond 159 characters is cut off. A format with a single figure leaves b unused, which
    // printf permits.
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Report(const Figure &f) {
    std::printf("  %-44s %12.4g %-12s goal %-16s %s\n", f.What.c_str(), f.Value, f.Unit.c_str(),
                f.Goal.empty() ? "-" : f.Goal.c_str(), !f.Met ? "" : (*f.Met ? "met" : "NOT MET"));
    std::fflush(stdout);
    const char *path = std::getenv("KESTREL_BENCH_RESULTS");
    if (path == nullptr || *path == '\0')
        return;
    // Append mode lets successive figures, and successive benchmark programs, add their lines to
    // one file.
    std::ofstream out(path, std::ios::app);
    out << "{\"id\":" << Json(f.Id) << ",\"what\":" << Json(f.What)
        << ",\"value\":" << Number(f.Value) << ",\"unit\":" << Json(f.Unit)
        << ",\"goal\":" << (f.Goal.empty() ? "null" : Json(f.Goal))
        << ",\"met\":" << (!f.Met ? "null" : (*f.Met ? "true" : "false"))
        << ",\"note\":" << Json(f.Note) << "}\n";
    // A failed open also leaves the stream in a failed state, so this one check covers it.
    if (!out)
        Fail(std::string("cannot write ") + path);
}

// ---------------------------------------------------------------------------------------------
// Requests

Request::Request(size_t size) : Buffer(size) {
    // Manual reset keeps the event signalled after completion, so Wait can be repeated; StartRead
    // resets it before reuse.
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (o.hEvent == nullptr)
        Fail("CreateEventW");
}

Request::~Request() {
    CloseHandle(o.hEvent);
}

bool Request::StartRead(HANDLE file) {
    ResetEvent(o.hEvent);
    // The byte count pointer is null because the count of an overlapped read is taken from the
    // OVERLAPPED, through Bytes(). Once a read is pending, this object must outlive it: the system
    // still writes to Buffer and o.
    if (ReadFile(file, Buffer.data(), static_cast<DWORD>(Buffer.size()), nullptr, &o))
        return false;
    if (GetLastError() != ERROR_IO_PENDING)
        Fail("ReadFile");
    return true;
}

// Tells only that the request ended, not that it succeeded. After a timeout the request is still
// pending and must be waited for or cancelled.
bool Request::Wait(DWORD milliseconds) const {
    return WaitForSingleObject(o.hEvent, milliseconds) == WAIT_OBJECT_0;
}

void SetTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant) {
    // The two trailing zeros leave writes without a time limit. With all three read values zero, a
    // read waits until its buffer is full.
    COMMTIMEOUTS t{interval, multiplier, constant, 0, 0};
    if (!SetCommTimeouts(port, &t))
        Fail("SetCommTimeouts");
}

DWORD InQueue(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port, &errors, &status))
        Fail("ClearCommError");
    return status.cbInQue;
}

std::string ReadNow(HANDLE port, DWORD size) {
    // MAXDWORD with two zeros makes a read return immediately, even with nothing queued. The
    // setting stays on the port, so a caller that wants blocking reads afterwards must set its
    // timeouts again.
    SetTimeouts(port, MAXDWORD, 0, 0);
    Request read(size);
    read.StartRead(port);
    if (!read.Wait(5000))
        Fail("an immediate read did not end");
    return std::string(read.Buffer.data(), read.Bytes());
}

// ---------------------------------------------------------------------------------------------
// The PC

Pc::Pc() {
    machine_.emplace();
    machine_->InstallDriverImage(u"Kestrel.sys", KESTREL_IMAGE);
    bus_ = machine_->AddRootDevice(u"root\\kestrel", u"Kestrel", BusProperties());
    machine_->InstallPortFunctionDriver();
    machine_->WaitForPnpIdle();

    GUID guid = BusInterfaceGuid;
    ULONG size = 0;
    if (CM_Get_Device_Interface_List_SizeW(&size, &guid, nullptr,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
        Fail("no bus interface");
    // The zeroed buffer makes the test of list[0] below valid for an empty list. Otherwise the
    // first of the listed paths is opened.
    std::vector<WCHAR> list(size + 1, 0);
    if (CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), size,
                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
        list[0] == 0)
        Fail("no bus interface");
    busHandle_ = CreateFileW(list.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (busHandle_ == INVALID_HANDLE_VALUE)
        Fail("opening the bus");

    winsim::SerialPortOptions options;
    options.ComNumber = kRealPortNumber;
    line_ = &machine_->AddSerialPort(options);
}

Pc::~Pc() {
    // Handles are closed while the machine still exists, since they belong to its devices.
    for (HANDLE handle : open_)
        CloseHandle(handle);
    if (busHandle_ != INVALID_HANDLE_VALUE)
        CloseHandle(busHandle_);
    machine_.reset();
}

bool Pc::Control(DWORD code, const void *input, DWORD inputSize) {
    Request request;
    DWORD bytes = 0;
    BOOL done = DeviceIoControl(busHandle_, code, const_cast<void *>(input), inputSize, nullptr, 0,
                                nullptr, &request.o);
    if (!done && GetLastError() != ERROR_IO_PENDING)
        return false;
    // Waits without a limit, because the request and the caller's input must stay alive until the
    // driver is done. A call that completed at once takes the same path for its final status.
    return GetOverlappedResult(busHandle_, &request.o, &bytes, TRUE) != FALSE;
}

void Pc::Plug(ULONG serial) {
    // The fixed part, then the hardware IDs as a multi-string.
    std::u16string ids = std::u16string(kPortHardwareId) + u'\0' + u'\0';
    // Layout: the fixed part's size at offset 0, the serial number at 4, the hardware IDs from 8.
    // The size field covers the fixed part alone, not the IDs.
    std::vector<BYTE> input(PLUGIN_REQUEST_FIXED_SIZE + ids.size() * sizeof(char16_t));
    ULONG fixed = PLUGIN_REQUEST_FIXED_SIZE;
    std::memcpy(input.data(), &fixed, 4);
    std::memcpy(input.data() + 4, &serial, 4);
    std::memcpy(input.data() + 8, ids.data(), ids.size() * sizeof(char16_t));
    if (!Control(IOCTL_BUS_PLUGIN_PORT, input.data(), static_cast<DWORD>(input.size())))
        Fail("plugging in port " + std::to_string(serial));
}

void Pc::Unplug(ULONG serial) {
    PortSelectRequest request{sizeof(PortSelectRequest), serial, {0, 0}};
    if (!Control(IOCTL_BUS_UNPLUG_PORT, &request, sizeof request))
        Fail("unplugging port " + std::to_string(serial));
}

void Pc::Distribute(bool pacingOff) {
    std::string name = "\\Device\\Serial0";
    // Checked first because the filter is attached by this fixed name. It is sent as narrow
    // characters with the terminating null: 15 characters, 16 bytes.
    if (Line().KernelName() != Wide(name))
        Fail("the real port is not \\Device\\Serial0");
    if (!Control(IOCTL_DISTRIBUTOR_ATTACH_FILTER, name.c_str(),
                 static_cast<DWORD>(name.size() + 1)))
        Fail("attaching the filter");
    DistributorSettings settings{};
    settings.Mode = DISTRIBUTOR_MODE_READ;
    settings.PacingOff = pacingOff ? 1 : 0;
    settings.ExcludedPort = 0xFFFFFFFF; // every port receives
    if (!Control(IOCTL_DISTRIBUTOR_SET_SETTINGS, &settings, sizeof settings))
        Fail("applying the distributor settings");
}

HANDLE Pc::OpenPort(ULONG serial) {
    std::u16string path = Wide("\\\\.\\COM" + std::to_string(serial));
    HANDLE handle =
        CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        Fail("opening COM" + std::to_string(serial));
    // Recorded so that the destructor can close it. Callers should release it through Close; a
    // bare CloseHandle would leave it listed and closed a second time.
    open_.push_back(handle);
    return handle;
}

HANDLE Pc::OpenRealPort() {
    std::u16string path = u"\\\\.\\" + Line().ComName();
    HANDLE handle =
        CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        Fail("opening the real port");
    open_.push_back(handle);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb))
        Fail("GetCommState");
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Fastest first, so the first rate accepted is the one kept, and RealPortBaud() reports it.
    // The other DCB fields stay as GetCommState returned them.
    for (DWORD baud : {921600u, 460800u, 230400u, 115200u, 57600u, 9600u}) {
        dcb.BaudRate = baud;
        if (SetCommState(handle, &dcb)) {
            baud_ = baud;
            return handle;
        }
    }
    Fail("the real port accepts none of the usual line rates");
}

void Pc::Close(HANDLE handle) {
    // Taken off the list so that the destructor does not close the handle again.
    std::erase(open_, handle);
    CloseHandle(handle);
}

} // namespace bench
