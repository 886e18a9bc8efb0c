// Kernel contract. Included by the configuration manager and by the Win32 registry calls, whose
// key handles are these key objects.
//
// Key objects: what a registry key handle refers to, shared by the kernel's registry services.
#pragma once

#include <kernel/contract/registry.h>

#include <wdm.h>

#include <string>

namespace winsim::cm {

// The key behind a handle: STATUS_INVALID_HANDLE, or STATUS_OBJECT_TYPE_MISMATCH for a handle
// to something else.
NTSTATUS KeyOfHandle(HANDLE handle, KeyRef *key);

// The key behind a program's handle when the handle grants all of `desiredAccess`, as a user-mode
// caller is checked: STATUS_INVALID_HANDLE for a kernel handle, STATUS_ACCESS_DENIED.
NTSTATUS KeyOfUserHandle(HANDLE handle, ACCESS_MASK desiredAccess, KeyRef *key);

// A new key object for `key` and a handle to it; kernel handles have the top bit set.
NTSTATUS InsertKeyHandle(const KeyRef &key, ACCESS_MASK desiredAccess, bool kernelHandle,
                         PHANDLE handle);

// A full kernel name, \Registry\Machine\<path> for a path below the store's root.
std::u16string KernelName(const std::u16string &path);

} // namespace winsim::cm
