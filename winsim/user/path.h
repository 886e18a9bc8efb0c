// Win32 paths: the process's current folder, the full form of a path, and where a path lies on
// the simulated disk.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace winsim::user {

// The current folder: a full path without a trailing '\', except at a drive's root.
std::u16string CurrentDirectory();
void ResetCurrentDirectory();
void SetCurrent(std::u16string folder);

// The full form of a path, as GetFullPathNameW gives it. Relative paths and "\x" take the
// current folder, "X:x" the current folder when it is on drive X (else X's root); '/' counts as
// '\'; "." and ".." are taken out, ".." never climbing above the root; a trailing '\' is kept,
// trailing dots and spaces of the last name are dropped. *filePart is the offset of the last
// name, or npos when the path ends with '\'. False for an empty path.
bool FullPathName(std::u16string_view path, std::u16string *full, size_t *filePart = nullptr);

struct DiskPath {
    std::u16string Full;        // "C:\..."
    std::filesystem::path Host; // inside the sandbox; existing names found whatever their case
};

// Where a program's path lies on the disk: ERROR_SUCCESS, or ERROR_PATH_NOT_FOUND (empty path,
// another drive, no machine), ERROR_BAD_NETPATH (a network path), ERROR_INVALID_NAME (a name
// with characters Windows refuses: control characters, < > : " | ? *).
DWORD ResolveDiskPath(const char16_t *path, DiskPath *out);

// The system folder and all below it, which only an elevated administrator may change.
bool InWindowsFolder(const std::u16string &full);

// Whether the calling program's token is an elevated administrator's (or SYSTEM's).
bool CallerIsElevated();

// The error for a path that does not exist: ERROR_FILE_NOT_FOUND when its folder exists,
// otherwise ERROR_PATH_NOT_FOUND.
DWORD MissingPathError(const DiskPath &path);

} // namespace winsim::user
