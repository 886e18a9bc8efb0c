#include "pc.h"

#include <cfgmgr32.h>
#include <ntddser.h>
#include <winsim/executive.h>
#include <winsim/io.h>

#include <bus_interface.h>
#include <distributor_interface.h>
#include <kestrel_control.h>
#include <wide.h>

#include <engine_command.h>
#include <script.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace kstress {

using namespace std::chrono_literals;

std::chrono::milliseconds RequestBound() {
#if defined(__SANITIZE_THREAD__)
    return 60s;
#else
    return 20s;
#endif
}

std::string Utf8(const std::u16string &text) {
    return wrensim::Utf8(text);
}

std::string StatusName(NTSTATUS status) {
    return winsim::StatusText(status);
}

namespace {

// A request Win32 refused before any driver saw it is none (null); one a driver ended at once
// with a failure has its status in the overlapped structure, as one that succeeded at once.
std::unique_ptr<Request> Started(std::unique_ptr<Request> request, BOOL done) {
    if (!done && GetLastError() != ERROR_IO_PENDING) {
        if (request->Status() == STATUS_PENDING)
            return nullptr;
        SetEvent(request->o.hEvent);
    }
    return request;
}

} // namespace

std::unique_ptr<Request> StartRead(HANDLE handle, DWORD length) {
    auto request = std::make_unique<Request>();
    request->what = "read";
    request->length = length;
    request->buffer.assign(length, '\0');
    BOOL done = ReadFile(handle, request->buffer.data(), length, nullptr, &request->o);
    return Started(std::move(request), done);
}

std::unique_ptr<Request> StartWrite(HANDLE handle, std::string bytes) {
    auto request = std::make_unique<Request>();
    request->what = "write";
    request->length = static_cast<DWORD>(bytes.size());
    request->buffer = std::move(bytes);
    BOOL done = WriteFile(handle, request->buffer.data(), request->length, nullptr, &request->o);
    return Started(std::move(request), done);
}

std::unique_ptr<Request> StartWait(HANDLE handle) {
    auto request = std::make_unique<Request>();
    request->what = "wait-on-mask";
    request->length = sizeof(DWORD);
    BOOL done = WaitCommEvent(handle, &request->mask, &request->o);
    return Started(std::move(request), done);
}

std::unique_ptr<Request> StartControl(HANDLE handle, DWORD code, std::string input,
                                      DWORD outputLength) {
    auto request = std::make_unique<Request>();
    request->what = "device control";
    request->length = outputLength;
    // Input and output in one buffer, as far apart as a program's two buffers would be.
    size_t inputLength = input.size();
    request->buffer = std::move(input);
    request->buffer.resize(inputLength + outputLength + 1, '\xCC');
    BOOL done = DeviceIoControl(
        handle, code, request->buffer.data(), static_cast<DWORD>(inputLength),
        request->buffer.data() + inputLength + 1, outputLength, nullptr, &request->o);
    return Started(std::move(request), done);
}

HANDLE OpenDevice(const std::u16string &path, bool overlapped) {
    return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                       nullptr, OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

std::u16string ComPath(uint32_t number) {
    return u"\\\\.\\COM" + wrensim::Utf16(std::to_string(number));
}

std::vector<std::u16string> InterfacePaths(GUID guid) {
    ULONG size = 0;
    if (CM_Get_Device_Interface_List_SizeW(&size, &guid, nullptr,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
        return {};
    std::vector<WCHAR> buffer(size + 1, 0);
    if (CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), size,
                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
        return {};
    return SplitMultiString(buffer.data(), size);
}

// ---------------------------------------------------------------------------------------------
// The PC

bool Pc::Boot() {
    winsim::ClearPoolFaults();
    baselineBlocks_ = winsim::PoolBlocks();
    machine_.emplace();
    machine_->CaptureConsole();
    std::optional<std::u16string> bus =
        wrensim::InstallPackage(*machine_, KESTREL_PACKAGE, KESTREL_IMAGE);
    if (!bus) {
        std::printf("BOOT FAILED: the package's install gave no bus\n");
        return false;
    }
    bus_ = *bus;
    std::optional<winsim::DeviceNodeInfo> node = machine_->Device(bus_);
    if (!node || !node->Started) {
        std::printf("BOOT FAILED: the bus did not start\n");
        return false;
    }
    line_ = &machine_->AddSerialPort();
    if (Bus() == INVALID_HANDLE_VALUE) {
        std::printf("BOOT FAILED: the bus cannot be opened (error %u)\n",
                    static_cast<unsigned>(GetLastError()));
        return false;
    }
    return true;
}

bool Pc::Shutdown() {
    CloseBus();
    machine_.reset();
    bool clean = true;
    auto check = [&clean](const char *what, size_t left) {
        if (left != 0) {
            std::printf("LEAK: %zu %s left after shutdown\n", left, what);
            clean = false;
        }
    };
    check("device objects", winsim::io::LiveDeviceObjects());
    check("driver objects", winsim::io::LiveDriverObjects());
    check("file objects", winsim::io::LiveFileObjects());
    check("system threads", winsim::LiveSystemThreads());
    size_t blocks = winsim::PoolBlocks();
    if (blocks != baselineBlocks_) {
        std::printf("LEAK: %zu pool blocks left after shutdown\n%s", blocks - baselineBlocks_,
                    winsim::PoolReport().c_str());
        clean = false;
    }
    return clean;
}

std::u16string Pc::SerialInstance() const {
    for (const winsim::DeviceNodeInfo &node : machine_->Devices())
        if (node.Service == u"Serial")
            return node.InstanceId;
    return {};
}

HANDLE Pc::Bus() {
    if (busHandle_ == INVALID_HANDLE_VALUE) {
        std::vector<std::u16string> paths = InterfacePaths(BusInterfaceGuid);
        if (!paths.empty())
            busHandle_ = OpenDevice(paths[0], true);
    }
    return busHandle_;
}

void Pc::CloseBus() {
    if (busHandle_ != INVALID_HANDLE_VALUE)
        CloseHandle(busHandle_);
    busHandle_ = INVALID_HANDLE_VALUE;
}

std::optional<Pc::Answer> Pc::Ask(DWORD code, const std::string &input, std::string *output,
                                  DWORD outputLength) {
    HANDLE bus = Bus();
    if (bus == INVALID_HANDLE_VALUE)
        return Answer{STATUS_NO_SUCH_DEVICE, 0};
    std::unique_ptr<Request> request = StartControl(bus, code, input, outputLength);
    if (!request)
        return Answer{STATUS_INVALID_PARAMETER, 0};
    if (!request->Done(RequestBound())) {
        std::printf("HUNG: bus request 0x%X did not end within %lld ms\n",
                    static_cast<unsigned>(code), static_cast<long long>(RequestBound().count()));
        // The request's buffer must outlive it: it is left to the process's end.
        request.release();
        return std::nullopt;
    }
    if (output)
        *output = request->buffer.substr(input.size() + 1, request->Bytes());
    return Answer{request->Status(), request->Bytes()};
}

std::optional<Pc::Answer> Pc::Plug(uint32_t serial) {
    std::vector<BYTE> input = kestreltest::PlugInInput(serial, {kestreltest::kPloverId});
    return Ask(IOCTL_BUS_PLUGIN_PORT, std::string(input.begin(), input.end()));
}

namespace {
std::string Selection(uint32_t serial) {
    PortSelectRequest request{sizeof(PortSelectRequest), serial, {0, 0}};
    return std::string(reinterpret_cast<const char *>(&request), sizeof request);
}
} // namespace

std::optional<Pc::Answer> Pc::Unplug(uint32_t serial) {
    return Ask(IOCTL_BUS_UNPLUG_PORT, Selection(serial));
}

std::optional<Pc::Answer> Pc::Eject(uint32_t serial) {
    return Ask(IOCTL_BUS_EJECT_PORT, Selection(serial));
}

std::optional<Pc::Answer> Pc::Attach() {
    std::string name = Utf8(line_->KernelName());
    return Ask(IOCTL_DISTRIBUTOR_ATTACH_FILTER, std::string(name.c_str(), name.size() + 1));
}

std::optional<Pc::Answer> Pc::Detach() {
    return Ask(IOCTL_DISTRIBUTOR_DETACH_FILTER, "");
}

std::optional<Pc::Answer> Pc::Distribute() {
    DistributorSettings s{};
    s.Mode = DISTRIBUTOR_MODE_READ;
    s.PacingOff = 1;
    s.ExcludedPort = 0xFFFFFFFF;
    s.TargetPort = 0xFFFFFFFF;
    for (UCHAR &enable : s.PortWriteEnable)
        enable = 1;
    return Ask(IOCTL_DISTRIBUTOR_SET_SETTINGS,
               std::string(reinterpret_cast<const char *>(&s), sizeof s));
}

std::u16string Pc::PortInstance(uint32_t serial) const {
    std::string digits = (serial < 10 ? "0" : "") + std::to_string(serial);
    std::u16string suffix = u"&" + wrensim::Utf16(digits);
    for (const winsim::DeviceNodeInfo &node : machine_->Devices())
        if (node.Parent == bus_ && node.InstanceId.ends_with(suffix))
            return node.InstanceId;
    return {};
}

bool Pc::PlugAndWait(uint32_t serial) {
    std::optional<Answer> answer = Plug(serial);
    if (!answer || answer->Status != STATUS_SUCCESS)
        return false;
    if (!machine_->WaitForPnpIdle(RequestBound()))
        return false;
    HANDLE probe = OpenDevice(ComPath(serial), true);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(probe);
    return true;
}

} // namespace kstress
