// Programs' handles: closing them and waiting on the objects behind them.
#include "files.h"
#include "win32.h"

#include <kernel/contract/iomgr.h>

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

PVOID ReferenceWaitable(HANDLE handle, void **body) {
    ACCESS_MASK granted = 0;
    *body = ReferenceHandle(handle, nullptr, &granted);
    if (*body == nullptr)
        return nullptr;
    // A file is waited on through its event, which its requests' completion signals.
    POBJECT_TYPE type = ke::ObTypeOf(*body);
    PVOID waitable = type == io::FileObjectType ? &static_cast<PFILE_OBJECT>(*body)->Event
                     : type == *ExEventObjectType || type == ke::ThreadObjectType ? *body
                     : type == ProcessObjectType ? ProcessWaitable(*body)
                                                 : nullptr;
    if (waitable == nullptr || !(granted & SYNCHRONIZE)) {
        Fail(waitable == nullptr ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        ObfDereferenceObject(*body);
        *body = nullptr;
        return nullptr;
    }
    return waitable;
}

PLARGE_INTEGER WaitTimeout(DWORD milliseconds, LARGE_INTEGER *storage) {
    if (milliseconds == INFINITE)
        return nullptr;
    storage->QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    return storage;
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
    void *body = nullptr;
    PVOID waitable = winsim::user::ReferenceWaitable(hHandle, &body);
    if (waitable == nullptr)
        return WAIT_FAILED;
    LARGE_INTEGER storage;
    NTSTATUS status = KeWaitForSingleObject(waitable, UserRequest, UserMode, FALSE,
                                            winsim::user::WaitTimeout(dwMilliseconds, &storage));
    ObfDereferenceObject(body);
    return status == STATUS_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

} // extern "C"
