// Programs' event objects: kernel events behind handles.
#include "win32.h"

#include <winsim/departures.h>

using winsim::user::Fail;

namespace {

// Creates, sets and clears kernel events for programs. SetEvent and ResetEvent turn a handle into
// a referenced KEVENT, act on it and drop the reference; a handle to anything but an event fails
// there, with the last error already set to ERROR_INVALID_HANDLE.
PKEVENT ReferenceEvent(HANDLE handle) {
    return static_cast<PKEVENT>(winsim::user::ReferenceHandle(handle, *ExEventObjectType));
}

} // namespace

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
    // Named events (shared through the object namespace) are not modelled yet.
    if (lpName != nullptr) {
        winsim::Unmodelled("CreateEventW", "a named event", __builtin_return_address(0));
        Fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto *event =
        static_cast<PKEVENT>(winsim::ke::ObCreateObject(*ExEventObjectType, sizeof(KEVENT)));
    if (event == nullptr) {
        Fail(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    // A manual-reset event stays signalled until it is cleared and releases every waiter; a
    // synchronization event lets one wait through and clears itself. Any nonzero bInitialState is
    // turned into TRUE.
    KeInitializeEvent(event, bManualReset ? NotificationEvent : SynchronizationEvent,
                      bInitialState ? TRUE : FALSE);
    HANDLE handle = winsim::ke::ObInsertHandle(event, EVENT_ALL_ACCESS, false);
    ObfDereferenceObject(event); // the handle keeps it
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    PKEVENT event = ReferenceEvent(hEvent);
    if (event == nullptr)
        return FALSE;
    // The event is signalled while the reference is held, so another thread closing the handle
    // cannot free it midway.
    KeSetEvent(event, EVENT_INCREMENT, FALSE);
    ObfDereferenceObject(event);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    PKEVENT event = ReferenceEvent(hEvent);
    if (event == nullptr)
        return FALSE;
    KeClearEvent(event);
    ObfDereferenceObject(event);
    return TRUE;
}

} // extern "C"
