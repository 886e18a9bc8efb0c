// The current folder and the full form of paths, and their place on the simulated disk. The
// process starts in C:\, the drive's root: programs are started from a folder of the test's
// choosing with SetCurrentDirectoryW.
#include "path.h"
#include <user/contract/process.h>

#include <kernel/contract/disk.h>
#include <kernel/contract/token.h>
#include "win32.h"

#include <text/case.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace winsim::user {

namespace {

// Keeps the current folders of the host and of the started programs, and turns the paths programs
// give into full Windows paths and then into host paths. A path goes through SplitRoot, which
// completes it from the current folder, then FullPathName, which cleans its names, then
// ResolveDiskPath, which refuses what is not on drive C and maps the rest. The exported calls are
// thin layers over these steps. One mutex guards the folders, and CurrentDirectory returns a copy,
// so the lock is not held while a path is worked on.
std::mutex g_lock;
std::u16string g_current = u"C:\\";

bool IsLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The root a path's names hang from ("C:\", "\\server\share", "\\.\COM1") and the names below it.
void SplitRoot(const std::u16string &path, std::u16string *root, std::u16string *rest) {
    if (path.starts_with(u"\\\\")) {
        // Network and device paths: the two names after the leading "\\" form the root.
        size_t first = path.find(u'\\', 2);
        // For "\\server\share\a" first is 8 and second is 14, so the root is "\\server\share" and
        // the rest "a". With no further '\', as in "\\.\COM1", second is npos and the whole path
        // is the root.
        size_t second = first == std::u16string::npos ? first : path.find(u'\\', first + 1);
        *root = path.substr(0, second);
        *rest = second == std::u16string::npos ? u"" : path.substr(second + 1);
        return;
    }
    // One copy serves root and rest, so both come from the same folder even if another thread
    // changes it meanwhile.
    std::u16string current = CurrentDirectory();
    if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
        // With "C:\temp" current, "C:x" gives the root "C:\" and the rest "temp\x", while "D:x"
        // gives "D:\" and "x".
        if (path.size() >= 3 && path[2] == u'\\') {
            *root = path.substr(0, 3);
            *rest = path.substr(3);
        } else if (text::Upcase(current[0]) == text::Upcase(path[0])) {
            *root = current.substr(0, 3);
            *rest = current.substr(3) + u"\\" + path.substr(2);
        } else {
            *root = path.substr(0, 2) + u"\\";
            *rest = path.substr(2);
        }
    } else if (path.starts_with(u"\\")) {
        *root = current.substr(0, 3);
        *rest = path.substr(1);
    } else {
        *root = current.substr(0, 3);
        *rest = current.substr(3) + u"\\" + path;
    }
}

} // namespace

// Each started program has its own current folder; the host program's is g_current.
std::u16string &CurrentFolderLocked(Process *process) {
    // This is a reference to the stored string, so the caller must hold g_lock for as long as it
    // uses the result.
    return process ? process->CurrentFolder : g_current;
}

std::u16string CurrentDirectory() {
    std::lock_guard guard(g_lock);
    return CurrentFolderLocked(CurrentProcess());
}

void ResetCurrentDirectory() {
    std::lock_guard guard(g_lock);
    g_current = u"C:\\";
}

// The folder is stored unchecked. SplitRoot takes its first three characters as the root, so it
// must be a full drive path such as "C:\temp".
void SetCurrent(std::u16string folder) {
    std::lock_guard guard(g_lock);
    CurrentFolderLocked(CurrentProcess()) = std::move(folder);
}

void SetProcessFolder(Process *process, std::u16string folder) {
    std::lock_guard guard(g_lock);
    process->CurrentFolder = std::move(folder);
}

bool FullPathName(std::u16string_view input, std::u16string *full, size_t *filePart) {
    if (input.empty())
        return false;
    std::u16string path(input);
    // Done first, because the steps below split on '\' alone.
    for (char16_t &c : path)
        if (c == u'/')
            c = u'\\';
    std::u16string root, rest;
    SplitRoot(path, &root, &rest);

    std::vector<std::u16string> names;
    size_t start = 0;
    // Empty names and "." are dropped and ".." removes the name before it, if there is one:
    // "a\..\b" leaves "b", and "..\x" leaves "x". An empty rest takes one turn with an empty name
    // and adds nothing.
    while (start <= rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == std::u16string::npos)
            end = rest.size();
        std::u16string name = rest.substr(start, end - start);
        if (name == u"..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != u".") {
            names.push_back(std::move(name));
        }
        start = end + 1;
    }
    bool trailing = !rest.empty() && rest.back() == u'\\';
    // Only the last name is trimmed: "C:\a.\b. ." becomes "C:\a.\b". A last name made of dots
    // alone, such as "...", ends up empty and is removed.
    if (!trailing && !names.empty()) {
        std::u16string &last = names.back();
        while (!last.empty() && (last.back() == u'.' || last.back() == u' '))
            last.pop_back();
        if (last.empty())
            names.pop_back();
    }

    std::u16string out = root;
    size_t last = std::u16string::npos;
    for (const std::u16string &name : names) {
        // The root "C:\" already ends with '\', but "\\server\share" does not. For "C:\a\b" last
        // ends as 5, the offset of "b".
        if (out.back() != u'\\')
            out += u'\\';
        last = out.size();
        out += name;
    }
    if (trailing && !names.empty())
        out += u'\\';
    *full = std::move(out);
    if (filePart)
        *filePart = trailing ? std::u16string::npos : last;
    return true;
}

DWORD ResolveDiskPath(const char16_t *path, DiskPath *out) {
    std::u16string_view text(path ? path : u"");
    // "\\?\C:\x" names a disk path literally; it is still normalised, so that no name can climb
    // out of the sandbox.
    if (text.starts_with(u"\\\\?\\"))
        text.remove_prefix(4);
    std::u16string full;
    if (!FullPathName(text, &full))
        return ERROR_PATH_NOT_FOUND;
    if (full.starts_with(u"\\\\"))
        return full.starts_with(u"\\\\.\\") || full.starts_with(u"\\\\?\\") ? ERROR_PATH_NOT_FOUND
                                                                            : ERROR_BAD_NETPATH;
    // Starts after "C:\", whose own colon would otherwise be refused.
    for (size_t i = 3; i < full.size(); ++i) {
        char16_t c = full[i];
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
            c == u'?' || c == u'*')
            return ERROR_INVALID_NAME;
    }
    if (text::Upcase(full[0]) != u'C')
        return ERROR_PATH_NOT_FOUND;
    std::filesystem::path host = disk::HostPath(full);
    if (host.empty())
        return ERROR_PATH_NOT_FOUND;
    // Full paths hold no "..", so the host path stays in the sandbox; checked all the same.
    std::filesystem::path drive = (disk::Root() / "C").lexically_normal();
    std::filesystem::path normal = host.lexically_normal();
    // Compared part by part and not as strings, so a neighbouring folder "C2" does not count as
    // lying below "C".
    auto [d, h] = std::mismatch(drive.begin(), drive.end(), normal.begin(), normal.end());
    if (d != drive.end())
        return ERROR_PATH_NOT_FOUND;
    // *out is filled only on success; an error leaves it as it was.
    out->Full = std::move(full);
    out->Host = std::move(host);
    return ERROR_SUCCESS;
}

bool InWindowsFolder(const std::u16string &full) {
    static constexpr std::u16string_view kWindows = u"C:\\WINDOWS";
    // The prefix has 10 characters, so position 10 must be a '\' or the end: "C:\Windows\x"
    // passes, "C:\Windows2" does not.
    if (full.size() < kWindows.size() || (full.size() > kWindows.size() && full[10] != u'\\'))
        return false;
    return text::StartsWithNoCase(full, kWindows);
}

bool CallerIsElevated() {
    return se::CurrentToken()->Elevated;
}

DWORD MissingPathError(const DiskPath &path) {
    // With an error code the test does not throw; a folder that cannot be examined counts as
    // missing.
    std::error_code ec;
    return std::filesystem::is_directory(path.Host.parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                                      : ERROR_PATH_NOT_FOUND;
}

} // namespace winsim::user

using winsim::user::Fail;

extern "C" {

DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    // For "C:\temp", 7 characters, a buffer of 7 is left alone and the answer is 8; a buffer of 8
    // is filled and the answer is 7.
    std::u16string current = winsim::user::CurrentDirectory();
    // Too small a buffer receives nothing; the answer is then the size it needs, NUL included.
    if (lpBuffer == nullptr || nBufferLength <= current.size())
        return static_cast<DWORD>(current.size() + 1);
    std::copy(current.begin(), current.end(), reinterpret_cast<char16_t *>(lpBuffer));
    lpBuffer[current.size()] = 0;
    return static_cast<DWORD>(current.size());
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName) {
    if (lpPathName == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    winsim::user::DiskPath path;
    if (DWORD error =
            winsim::user::ResolveDiskPath(reinterpret_cast<const char16_t *>(lpPathName), &path))
        return Fail(error);
    std::error_code ec;
    auto status = std::filesystem::status(path.Host, ec);
    if (!std::filesystem::exists(status))
        return Fail(winsim::user::MissingPathError(path));
    if (!std::filesystem::is_directory(status))
        return Fail(ERROR_DIRECTORY);
    // Keeps the stored form without a trailing '\'; the length test spares the root "C:\".
    if (path.Full.size() > 3 && path.Full.back() == u'\\')
        path.Full.pop_back();
    winsim::user::SetCurrent(std::move(path.Full));
    return TRUE;
}

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                              LPWSTR *lpFilePart) {
    if (lpFileName == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string full;
    size_t filePart = 0;
    if (!winsim::user::FullPathName(reinterpret_cast<const char16_t *>(lpFileName), &full,
                                    &filePart)) {
        Fail(ERROR_INVALID_NAME);
        return 0;
    }
    if (lpBuffer == nullptr || nBufferLength <= full.size())
        return static_cast<DWORD>(full.size() + 1);
    std::copy(full.begin(), full.end(), reinterpret_cast<char16_t *>(lpBuffer));
    lpBuffer[full.size()] = 0;
    // The file part points into the caller's own buffer, so it is set only once the path has been
    // copied there.
    if (lpFilePart)
        *lpFilePart = filePart == std::u16string::npos ? nullptr : lpBuffer + filePart;
    return static_cast<DWORD>(full.size());
}

} // extern "C"

namespace {

// Follows the same size rule as GetCurrentDirectoryW: the length without the NUL on success, the
// room needed with the NUL otherwise.
UINT CopyFolder(std::u16string_view folder, LPWSTR buffer, UINT size) {
    if (buffer == nullptr || size <= folder.size())
        return static_cast<UINT>(folder.size() + 1);
    std::copy(folder.begin(), folder.end(), reinterpret_cast<char16_t *>(buffer));
    buffer[folder.size()] = 0;
    return static_cast<UINT>(folder.size());
}

} // namespace

extern "C" {

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return CopyFolder(u"C:\\Windows\\system32", lpBuffer, uSize);
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return CopyFolder(u"C:\\Windows", lpBuffer, uSize);
}

} // extern "C"
