// The control program's side of the Kestrel bus, as tests play it: the bus found through its
// interface and opened, ports plugged in and out, the count and version read.
// Include <windows.h> first.
#pragma once

#include <winioctl.h>

#include <bus_interface.h>
#include <cfgmgr32.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kestreltest {

inline const std::u16string kPloverId = u"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover";

// The input of a plug-in request: the fixed part (its size field as given) and the IDs as a
// multi-string; no IDs give an empty list.
inline std::vector<BYTE> PlugInInput(ULONG serial, const std::vector<std::u16string> &ids,
                                     ULONG size = PLUGIN_REQUEST_FIXED_SIZE) {
    std::u16string list;
    for (const std::u16string &id : ids)
        list += id + u'\0';
    list += u'\0';
    if (ids.empty())
        list += u'\0';
    std::vector<BYTE> input(PLUGIN_REQUEST_FIXED_SIZE + list.size() * sizeof(char16_t));
    std::memcpy(input.data(), &size, 4);
    std::memcpy(input.data() + 4, &serial, 4);
    std::memcpy(input.data() + 8, list.data(), list.size() * sizeof(char16_t));
    return input;
}

// The first bus a program finds, opened for reading and writing; INVALID_HANDLE_VALUE when
// there is none or it cannot be opened.
inline HANDLE OpenFirstBus() {
    GUID guid = BusInterfaceGuid;
    ULONG size = 0;
    if (CM_Get_Device_Interface_List_SizeW(&size, &guid, nullptr,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
        size < 2)
        return INVALID_HANDLE_VALUE;
    std::vector<WCHAR> paths(size);
    if (CM_Get_Device_Interface_ListW(&guid, nullptr, paths.data(), size,
                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
        return INVALID_HANDLE_VALUE;
    return CreateFileW(paths.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

class BusControl {
public:
    BusControl() = default;
    BusControl(const BusControl &) = delete;
    BusControl &operator=(const BusControl &) = delete;
    ~BusControl() { Close(); }

    // Opens the first bus a program finds; false when there is none or it cannot be opened.
    bool Open() {
        Close();
        handle_ = OpenFirstBus();
        return handle_ != INVALID_HANDLE_VALUE;
    }
    void Close() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    HANDLE Handle() const { return handle_; }

    bool Plug(ULONG serial, const std::vector<std::u16string> &ids = {kPloverId}) {
        std::vector<BYTE> input = PlugInInput(serial, ids);
        return Control(IOCTL_BUS_PLUGIN_PORT, input.data(), static_cast<DWORD>(input.size()));
    }
    bool Unplug(ULONG serial) {
        PortSelectRequest request{sizeof(PortSelectRequest), serial, {0, 0}};
        return Control(IOCTL_BUS_UNPLUG_PORT, &request, sizeof request);
    }
    std::optional<ULONG> Count() { return Read(IOCTL_BUS_GET_PORT_COUNT); }
    std::optional<ULONG> Version() { return Read(IOCTL_BUS_GET_VERSION); }

    bool Control(DWORD code, const void *input, DWORD size, void *output = nullptr,
                 DWORD outputSize = 0, DWORD *returned = nullptr) {
        DWORD bytes = 0;
        BOOL done = DeviceIoControl(handle_, code, const_cast<void *>(input), size, output,
                                    outputSize, &bytes, nullptr);
        if (returned != nullptr)
            *returned = bytes;
        return done != FALSE;
    }

private:
    std::optional<ULONG> Read(DWORD code) {
        ULONG value = 0;
        DWORD bytes = 0;
        if (!Control(code, nullptr, 0, &value, sizeof value, &bytes) || bytes != sizeof value)
            return std::nullopt;
        return value;
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace kestreltest
