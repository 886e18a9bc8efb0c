#include "check_clean.h"

#include "script.h"

#include <windows.h>

#include <bus_interface.h>
#include <cfgmgr32.h>

#include <cstdio>
#include <string>
#include <vector>

namespace wrensim {

namespace {

const char16_t *const kServices[] = {u"Kestrel", u"Plover"};

// A service's start type as its key holds it, or nothing when it has no key.
std::optional<DWORD> ServiceStart(const std::u16string &service) {
    std::u16string name = u"SYSTEM\\CurrentControlSet\\Services\\" + service;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(name.c_str()), 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD start = 0, size = sizeof start, type = 0;
    LSTATUS status =
        RegQueryValueExW(key, L"Start", nullptr, &type, reinterpret_cast<BYTE *>(&start), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD)
        return std::nullopt;
    return start;
}

// The INFs staged into the driver store.
std::vector<std::string> StagedInfs() {
    std::vector<std::string> staged;
    for (int n = 0; n < 100; ++n) {
        std::u16string name = u"C:\\Windows\\INF\\oem" + Utf16(std::to_string(n)) + u".inf";
        if (GetFileAttributesW(reinterpret_cast<LPCWSTR>(name.c_str())) != INVALID_FILE_ATTRIBUTES)
            staged.push_back(Utf8(name));
    }
    return staged;
}

} // namespace

bool CheckClean(winsim::Machine &machine) {
    bool clean = true;
    for (const auto &device : machine.Devices())
        for (const char16_t *service : kServices)
            if (device.Service == service) {
                std::printf("  LEFT: device %s, served by %s\n", Utf8(device.InstanceId).c_str(),
                            Utf8(service).c_str());
                clean = false;
            }
    for (const char16_t *service : kServices) {
        std::u16string file =
            u"C:\\Windows\\System32\\drivers\\" + std::u16string(service) + u".sys";
        if (GetFileAttributesW(reinterpret_cast<LPCWSTR>(file.c_str())) !=
            INVALID_FILE_ATTRIBUTES) {
            std::printf("  LEFT: driver file %s\n", Utf8(file).c_str());
            clean = false;
        }
    }
    GUID guid = BusInterfaceGuid;
    ULONG size = 0;
    if (CM_Get_Device_Interface_List_SizeW(&size, &guid, nullptr,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT) == CR_SUCCESS &&
        size > 1) {
        std::printf("  LEFT: a bus interface a program can open\n");
        clean = false;
    }
    if (clean)
        std::printf("  no Kestrel or Plover device, driver file or bus interface\n");
    for (const char16_t *service : kServices)
        if (std::optional<DWORD> start = ServiceStart(service))
            std::printf("  service %s stays registered (start type %u), as Windows keeps it; "
                        "nothing runs it\n",
                        Utf8(service).c_str(), static_cast<unsigned>(*start));
    for (const std::string &inf : StagedInfs())
        std::printf("  %s stays in the driver store\n", inf.c_str());
    return clean;
}

} // namespace wrensim
