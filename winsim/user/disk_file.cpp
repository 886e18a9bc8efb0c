// Programs' files and folders on the simulated disk: opens with Windows' creation dispositions
// and sharing, reads and writes at the file position, attributes, copies, deletions and new
// folders.
//
// Share modes are enforced between the opens of a file as Windows enforces them (reading,
// writing and deleting); a deleted file goes at once, even while another open that shares
// deletion still has it.
//
// Departure from Windows: who may change what is kept simple (files have no security
// descriptors): every program may read every file, and C:\Windows and all below it may only be
// created, changed or deleted by an elevated administrator.
// Departure from Windows: files carry no attributes of their own (no read-only, hidden or
// system): a file reads as FILE_ATTRIBUTE_ARCHIVE, a folder as FILE_ATTRIBUTE_DIRECTORY.
// Departure from Windows: disk files are read and written synchronously: an OVERLAPPED gives the
// offset and is completed before the call returns.
#include "files.h"
#include "path.h"
#include "win32.h"

#include <kernel/contract/se.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>

using winsim::user::DiskPath;
using winsim::user::Fail;

namespace {

constexpr ACCESS_MASK kReadData = FILE_READ_DATA | FILE_EXECUTE;
constexpr ACCESS_MASK kWriteData = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr ACCESS_MASK kShared = kReadData | kWriteData | DELETE;
constexpr ACCESS_MASK kChanges =
    kWriteData | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER;

// An open file of the disk, behind a program's handle or held for a copy.
struct DiskFile {
    int Fd = -1;
    std::string Key; // the host path: opens of one file meet under it
    ACCESS_MASK Access = 0;
    ULONG Share = 0;
    bool Registered = false;
    bool DeleteOnClose = false;
    bool Overlapped = false;
    std::mutex Lock; // the position, and one transfer at a time
    int64_t Position = 0;
};

// Opens, creations, copies and deletions are taken one at a time, so that sharing is checked and
// the disk changed in one step.
std::mutex g_diskLock;
std::multimap<std::string, const DiskFile *> g_opens;

bool Conflicts(ACCESS_MASK access, ULONG othersShare) {
    return ((access & kReadData) && !(othersShare & FILE_SHARE_READ)) ||
           ((access & kWriteData) && !(othersShare & FILE_SHARE_WRITE)) ||
           ((access & DELETE) && !(othersShare & FILE_SHARE_DELETE));
}

// Windows' sharing rule. Opens that neither read, write nor delete take no part in it.
bool SharingAllows(const std::string &key, ACCESS_MASK access, ULONG share) {
    if (!(access & kShared))
        return true;
    auto [begin, end] = g_opens.equal_range(key);
    for (auto it = begin; it != end; ++it) {
        const DiskFile *other = it->second;
        if ((other->Access & kShared) &&
            (Conflicts(access, other->Share) || Conflicts(other->Access, share)))
            return false;
    }
    return true;
}

// With g_diskLock held.
void ReleaseLocked(DiskFile *file) {
    if (file->Registered) {
        auto [begin, end] = g_opens.equal_range(file->Key);
        for (auto it = begin; it != end; ++it)
            if (it->second == file) {
                g_opens.erase(it);
                break;
            }
        file->Registered = false;
    }
    if (file->Fd >= 0) {
        if (file->DeleteOnClose)
            ::unlink(file->Key.c_str());
        ::close(file->Fd);
        file->Fd = -1;
    }
}

bool ChangeRefused(const DiskPath &path) {
    return winsim::user::InWindowsFolder(path.Full) && !winsim::user::CallerIsElevated();
}

// Opens the file as CreateFileW would; with g_diskLock held. On success *existed tells whether
// the file was there before.
DWORD OpenLocked(const DiskPath &path, ACCESS_MASK access, ULONG share, DWORD disposition,
                 DiskFile *file, bool *existed) {
    std::error_code ec;
    auto status = std::filesystem::status(path.Host, ec);
    bool exists = std::filesystem::exists(status);
    if (exists && std::filesystem::is_directory(status))
        return ERROR_ACCESS_DENIED; // folders are not opened as files
    if (!exists) {
        if (!std::filesystem::is_directory(path.Host.parent_path(), ec))
            return ERROR_PATH_NOT_FOUND;
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
            return ERROR_FILE_NOT_FOUND;
    } else if (disposition == CREATE_NEW) {
        return ERROR_FILE_EXISTS;
    }
    bool creates = !exists;
    bool truncates = exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    if ((creates || truncates || (access & kChanges)) && ChangeRefused(path))
        return ERROR_ACCESS_DENIED;
    std::string key = path.Host.string();
    if (!SharingAllows(key, access, share))
        return ERROR_SHARING_VIOLATION;

    int flags = O_CLOEXEC | ((access & kWriteData) || truncates ? O_RDWR : O_RDONLY);
    if (creates)
        flags |= O_CREAT | O_EXCL;
    if (truncates)
        flags |= O_TRUNC;
    int fd = ::open(key.c_str(), flags, 0644);
    if (fd < 0)
        return errno == EEXIST ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
    file->Fd = fd;
    file->Key = std::move(key);
    file->Access = access;
    file->Share = share;
    file->Registered = true;
    g_opens.emplace(file->Key, file);
    *existed = exists;
    return ERROR_SUCCESS;
}

void DeleteDiskFile(void *body) {
    auto *file = static_cast<DiskFile *>(body);
    {
        std::lock_guard guard(g_diskLock);
        ReleaseLocked(file);
    }
    file->~DiskFile();
}

_OBJECT_TYPE g_diskFileType{"DiskFile", nullptr, DeleteDiskFile, {0}};

// Reads or writes all it can at an offset; the count, or -1 on a host error.
int64_t TransferAt(int fd, bool write, void *buffer, DWORD length, int64_t offset) {
    auto *at = static_cast<char *>(buffer);
    int64_t done = 0;
    while (done < length) {
        ssize_t n = write ? ::pwrite(fd, at + done, length - done, offset + done)
                          : ::pread(fd, at + done, length - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

DWORD Resolve(LPCWSTR name, DiskPath *path) {
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    return winsim::user::ResolveDiskPath(reinterpret_cast<const char16_t *>(name), path);
}

} // namespace

namespace winsim::user {

HANDLE CreateDiskFile(const char16_t *name, DWORD desiredAccess, DWORD shareMode, DWORD disposition,
                      DWORD flagsAndAttributes) {
    ACCESS_MASK access = desiredAccess & MAXIMUM_ALLOWED
                             ? FILE_ALL_ACCESS
                             : se::MapGeneric(desiredAccess, se::kFileGenericMapping);
    // Deleting on close is deleting: the open asks for the right to.
    if (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE)
        access |= DELETE;
    access |= SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DiskPath path;
    if (DWORD error = ResolveDiskPath(name, &path)) {
        Fail(error);
        return INVALID_HANDLE_VALUE;
    }
    void *body = ke::ObCreateObject(&g_diskFileType, sizeof(DiskFile));
    if (body == nullptr) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    auto *file = new (body) DiskFile;
    file->Overlapped = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    file->DeleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    bool existed = false;
    DWORD error;
    {
        std::lock_guard guard(g_diskLock);
        error = OpenLocked(path, access, shareMode, disposition, file, &existed);
    }
    if (error != ERROR_SUCCESS) {
        file->DeleteOnClose = false;
        ObfDereferenceObject(file);
        Fail(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = ke::ObInsertHandle(file, access, false);
    ObfDereferenceObject(file); // the handle keeps it
    bool reopened = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(reopened ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

std::optional<BOOL> DiskFlush(HANDLE handle) {
    if (reinterpret_cast<LONG_PTR>(handle) <= 0)
        return std::nullopt;
    ACCESS_MASK granted = 0;
    void *body = ke::ObReferenceHandle(handle, &granted);
    if (body == nullptr)
        return std::nullopt;
    bool disk = ke::ObTypeOf(body) == &g_diskFileType;
    ObfDereferenceObject(body);
    if (!disk)
        return std::nullopt;
    // Disk writes reach the host file as they are made: there is nothing left to flush.
    return (granted & kWriteData) ? TRUE : Fail(ERROR_ACCESS_DENIED);
}

std::optional<BOOL> DiskTransfer(HANDLE handle, bool write, void *buffer, DWORD length,
                                 LPDWORD transferred, LPOVERLAPPED overlapped) {
    if (reinterpret_cast<LONG_PTR>(handle) <= 0)
        return std::nullopt;
    ACCESS_MASK granted = 0;
    void *body = ke::ObReferenceHandle(handle, &granted);
    if (body == nullptr)
        return std::nullopt;
    if (ke::ObTypeOf(body) != &g_diskFileType) {
        ObfDereferenceObject(body);
        return std::nullopt;
    }
    auto *file = static_cast<DiskFile *>(body);
    struct Release {
        void *Body;
        ~Release() { ObfDereferenceObject(Body); }
    } release{body};

    if (transferred)
        *transferred = 0;
    // A handle opened for overlapped I/O has no position to work from.
    if ((overlapped == nullptr && transferred == nullptr) ||
        (overlapped == nullptr && file->Overlapped) || (buffer == nullptr && length != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    if (!(granted & (write ? kWriteData : FILE_READ_DATA)))
        return Fail(ERROR_ACCESS_DENIED);

    std::lock_guard guard(file->Lock);
    int64_t offset = overlapped
                         ? static_cast<int64_t>(overlapped->OffsetHigh) << 32 | overlapped->Offset
                         : file->Position;
    // Append-only access writes at the end, wherever the position is.
    if (write && !(granted & FILE_WRITE_DATA)) {
        struct stat st;
        offset = ::fstat(file->Fd, &st) == 0 ? st.st_size : offset;
    }
    int64_t done = TransferAt(file->Fd, write, buffer, length, offset);
    if (done < 0)
        return Fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_GEN_FAILURE);
    if (!file->Overlapped)
        file->Position = offset + done;
    if (transferred)
        *transferred = static_cast<DWORD>(done);
    if (overlapped) {
        // Completed at once: the OVERLAPPED reports it as a completed request would.
        bool endOfFile = !write && done == 0 && length != 0;
        overlapped->Internal = static_cast<ULONG_PTR>(endOfFile ? STATUS_END_OF_FILE : 0);
        overlapped->InternalHigh = static_cast<ULONG_PTR>(done);
        auto event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                              ~ULONG_PTR(1));
        if (event != nullptr)
            SetEvent(event);
        if (endOfFile)
            return Fail(ERROR_HANDLE_EOF);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace winsim::user

extern "C" {

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    DiskPath path;
    if (DWORD error = Resolve(lpFileName, &path)) {
        Fail(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::error_code ec;
    auto status = std::filesystem::status(path.Host, ec);
    if (!std::filesystem::exists(status)) {
        Fail(winsim::user::MissingPathError(path));
        return INVALID_FILE_ATTRIBUTES;
    }
    return std::filesystem::is_directory(status) ? FILE_ATTRIBUTE_DIRECTORY
                                                 : FILE_ATTRIBUTE_ARCHIVE;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    DiskPath path;
    if (DWORD error = Resolve(lpFileName, &path))
        return Fail(error);
    std::lock_guard guard(g_diskLock);
    std::error_code ec;
    auto status = std::filesystem::status(path.Host, ec);
    if (!std::filesystem::exists(status))
        return Fail(winsim::user::MissingPathError(path));
    if (std::filesystem::is_directory(status) || ChangeRefused(path))
        return Fail(ERROR_ACCESS_DENIED);
    if (!SharingAllows(path.Host.string(), DELETE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
        return Fail(ERROR_SHARING_VIOLATION);
    if (::unlink(path.Host.c_str()) != 0)
        return Fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    DiskPath from, to;
    if (DWORD error = Resolve(lpExistingFileName, &from))
        return Fail(error);
    if (DWORD error = Resolve(lpNewFileName, &to))
        return Fail(error);
    DiskFile source, target;
    struct Release {
        DiskFile &Source, &Target;
        ~Release() {
            std::lock_guard guard(g_diskLock);
            ReleaseLocked(&Source);
            ReleaseLocked(&Target);
        }
    } release{source, target};
    {
        // The source is read, sharing reading only, while the target is written alone: copying
        // a file onto itself is a sharing violation, as on Windows.
        std::lock_guard guard(g_diskLock);
        bool existed = false;
        if (DWORD error = OpenLocked(from, FILE_GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                     &source, &existed))
            return Fail(error);
        if (DWORD error = OpenLocked(to, FILE_GENERIC_WRITE, 0,
                                     bFailIfExists ? CREATE_NEW : CREATE_ALWAYS, &target, &existed))
            return Fail(error);
    }
    char chunk[65536];
    for (int64_t offset = 0;;) {
        int64_t n = TransferAt(source.Fd, false, chunk, sizeof chunk, offset);
        if (n < 0 ||
            (n > 0 && TransferAt(target.Fd, true, chunk, static_cast<DWORD>(n), offset) != n))
            return Fail(ERROR_GEN_FAILURE);
        if (n == 0)
            break;
        offset += n;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    DiskPath path;
    if (DWORD error = Resolve(lpPathName, &path))
        return Fail(error);
    std::lock_guard guard(g_diskLock);
    std::error_code ec;
    if (std::filesystem::exists(path.Host, ec))
        return Fail(ERROR_ALREADY_EXISTS);
    if (!std::filesystem::is_directory(path.Host.parent_path(), ec))
        return Fail(ERROR_PATH_NOT_FOUND);
    if (ChangeRefused(path))
        return Fail(ERROR_ACCESS_DENIED);
    if (::mkdir(path.Host.c_str(), 0755) != 0)
        return Fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

} // extern "C"
