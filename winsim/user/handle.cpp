// Programs' handles: closing them and waiting on the objects behind them.
#include "files.h"
#include "win32.h"

#include "io/iomgr.h"

using winsim::user::Fail;

namespace winsim::user {

void *ReferenceHandle(HANDLE handle, POBJECT_TYPE type, ACCESS_MASK *granted) {
    // Kernel handles (top bit set) and the pseudo handles are not in a program's table.
    void *body =
        reinterpret_cast<LONG_PTR>(handle) > 0 ? ke::ObReferenceHandle(handle, granted) : nullptr;
    if (body != nullptr && type != nullptr && ke::ObTypeOf(body) != type) {
        ObfDereferenceObject(body);
        body = nullptr;
    }
    if (body == nullptr)
        Fail(ERROR_INVALID_HANDLE);
    return body;
}

} // namespace winsim::user

extern "C" {

BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (winsim::user::IsConsoleHandle(hObject))
        return winsim::user::CloseConsoleHandle(hObject);
    if (reinterpret_cast<LONG_PTR>(hObject) <= 0)
        return Fail(ERROR_INVALID_HANDLE);
    winsim::ke::ProgramContext context; // the last handle's cleanup and close run in it
    if (winsim::ke::ObCloseHandle(hObject) != STATUS_SUCCESS)
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    ACCESS_MASK granted = 0;
    void *body = winsim::user::ReferenceHandle(hHandle, nullptr, &granted);
    if (body == nullptr)
        return WAIT_FAILED;
    // A file is waited on through its event, which its requests' completion signals.
    POBJECT_TYPE type = winsim::ke::ObTypeOf(body);
    PVOID waitable = type == winsim::io::FileObjectType ? &static_cast<PFILE_OBJECT>(body)->Event
                     : type == *ExEventObjectType || type == winsim::ke::ThreadObjectType ? body
                                                                                          : nullptr;
    DWORD result = WAIT_FAILED;
    if (waitable == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
    } else if (!(granted & SYNCHRONIZE)) {
        Fail(ERROR_ACCESS_DENIED);
    } else {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10000;
        NTSTATUS status = KeWaitForSingleObject(waitable, UserRequest, UserMode, FALSE,
                                                dwMilliseconds == INFINITE ? nullptr : &timeout);
        result = status == STATUS_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
    }
    ObfDereferenceObject(body);
    return result;
}

} // extern "C"
