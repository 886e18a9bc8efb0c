// QueryDosDeviceW: the names of the DOS device directory (\??\) and the targets of its links.
#include "win32.h"

#include <kernel/contract/iomgr.h>

#include <text/case.h>
#include <winsim/departures.h>

#include <string>

using winsim::user::Fail;

namespace {

// Writes the names as a list: each ends with a NUL, and one more NUL ends the list.
DWORD WriteList(const std::u16string &list, LPWSTR buffer, DWORD room) {
    if (list.size() + 1 > room || buffer == nullptr) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < list.size(); ++i)
        buffer[i] = static_cast<WCHAR>(list[i]);
    buffer[list.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(list.size() + 1);
}

} // namespace

extern "C" {

DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
    auto links = winsim::io::DosDeviceLinks();
    std::u16string list;
    if (lpDeviceName == nullptr) {
        for (const auto &[name, target] : links)
            list += name + u'\0';
        return WriteList(list, lpTargetPath, ucchMax);
    }
    std::u16string_view name(reinterpret_cast<const char16_t *>(lpDeviceName));
    for (const auto &[link, target] : links)
        if (winsim::text::EqualNoCase(link, name))
            return WriteList(target + u'\0', lpTargetPath, ucchMax);
    // Drive letters are links to volumes on Windows; winsim's disk is no device.
    if (name.size() == 2 && name[1] == u':')
        winsim::Unmodelled("QueryDosDeviceW", "a drive letter (the disk is no volume device)",
                           __builtin_return_address(0));
    Fail(ERROR_FILE_NOT_FOUND);
    return 0;
}

} // extern "C"
