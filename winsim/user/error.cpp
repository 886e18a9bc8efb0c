// Last error per thread, and the translation of statuses into Win32 errors.
#include "win32.h"

#include <winternl.h>

#include <algorithm>
#include <iterator>

namespace {

// Keeps two values for each thread, an error code and the last status handed to the translator, so
// one thread's failure doesn't disturb what another reads. Failing calls store their code through
// Fail, or through FailWithStatus when they hold an NTSTATUS, which is first looked up in a
// constant table. Translating alone records the status but leaves the error untouched, and setting
// an error leaves the status untouched. Reading either value doesn't clear it, so it stands until
// the same thread overwrites it.
thread_local DWORD t_lastError = ERROR_SUCCESS;
// The last status translated into an error, as Windows keeps it in the thread's TEB.
thread_local NTSTATUS t_lastStatus = STATUS_SUCCESS;

struct Translation {
    NTSTATUS Status;
    DWORD Error;
};

// Sorted by status as an unsigned value. Statuses without an entry become
// ERROR_MR_MID_NOT_FOUND, as on Windows.
constexpr Translation kTranslations[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_TIMEOUT, ERROR_TIMEOUT},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_REPARSE, ERROR_REPARSE},
    {STATUS_MORE_ENTRIES, ERROR_MORE_DATA},
    {STATUS_OBJECT_NAME_EXISTS, ERROR_ALREADY_EXISTS},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_DEVICE_BUSY, ERROR_BUSY},
    {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
    {STATUS_MORE_PROCESSING_REQUIRED, ERROR_MORE_DATA},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_PATH_INVALID, ERROR_BAD_PATHNAME},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_OBJECT_PATH_SYNTAX_BAD, ERROR_BAD_PATHNAME},
    {STATUS_PORT_CONNECTION_REFUSED, ERROR_ACCESS_DENIED},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_SEMAPHORE_LIMIT_EXCEEDED, ERROR_TOO_MANY_POSTS},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
    {STATUS_INTEGER_OVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_POWER_FAILURE, ERROR_NOT_READY},
    {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
    {STATUS_FILE_IS_A_DIRECTORY, ERROR_ACCESS_DENIED},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
    {STATUS_INVALID_PARAMETER_1, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_FILE_CLOSED, ERROR_INVALID_HANDLE},
    {STATUS_ILLEGAL_CHARACTER, ERROR_NO_UNICODE_TRANSLATION},
    {STATUS_UNMAPPABLE_CHARACTER, ERROR_NO_UNICODE_TRANSLATION},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_DRIVER_UNABLE_TO_LOAD, ERROR_BAD_DRIVER},
};

// Compares neighbours as unsigned, the order the lookup uses: as signed values the 0xC0000000
// statuses would be negative and come before STATUS_SUCCESS. Equal neighbours fail too, so a
// status can't be listed twice, and a misplaced entry stops the build.
constexpr bool Sorted() {
    for (size_t i = 1; i < std::size(kTranslations); ++i)
        if (ULONG(kTranslations[i - 1].Status) >= ULONG(kTranslations[i].Status))
            return false;
    return true;
}
static_assert(Sorted(), "the translation table must stay sorted for the binary search");

} // namespace

namespace winsim::user {

// The constant FALSE lets a BOOL function record its error and leave in one statement. Callers
// that return a handle or a count must return their own failure value after the call.
BOOL Fail(DWORD error) {
    t_lastError = error;
    return FALSE;
}

// Changes both thread values: the translation stores the status, then Fail stores the resulting
// error. It returns FALSE even for STATUS_SUCCESS, which sets the error to ERROR_SUCCESS.
BOOL FailWithStatus(NTSTATUS status) {
    return Fail(RtlNtStatusToDosError(status));
}

} // namespace winsim::user

extern "C" {

DWORD WINAPI GetLastError(VOID) {
    return t_lastError;
}

VOID WINAPI SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}

ULONG WINAPI RtlNtStatusToDosError(NTSTATUS Status) {
    // Stored before any translation, so statuses without a table entry are remembered as well.
    t_lastStatus = Status;
    // A Win32 error carried in a status (HRESULT_FROM_WIN32 form) is itself.
    if ((ULONG(Status) & 0xFFFF0000) == 0x80070000)
        return ULONG(Status) & 0xFFFF;
    // Statuses in the 0x8007 form have already returned with their low 16 bits, so 0x80070005
    // gives 5 and needs no entry here.
    const Translation *end = std::end(kTranslations);
    const Translation *t = std::lower_bound(
        std::begin(kTranslations), end, ULONG(Status),
        [](const Translation &entry, ULONG status) { return ULONG(entry.Status) < status; });
    // The search stops at the first entry not below the status, which may be a different one:
    // 0xC0000021 lands on STATUS_ACCESS_DENIED (0xC0000022) and must not take its error. The end
    // test comes first because a status above the last entry leaves nothing to dereference.
    return t != end && t->Status == Status ? t->Error : ERROR_MR_MID_NOT_FOUND;
}

NTSTATUS NTAPI RtlGetLastNtStatus(VOID) {
    return t_lastStatus;
}

} // extern "C"
