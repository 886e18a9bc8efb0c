// Kernel contract. Included by the I/O manager (through iomgr.h) and by the Win32 security,
// registry, service and file calls, which check access as the kernel does.
//
// Security reference monitor: tokens, security descriptors in Windows' binary formats, and the
// access check. Shared by the I/O manager (device security, opens) and the Win32 security calls.
#pragma once

#include <kernel/contract/ke.h>
#include <winsim/security.h>

#include <string>
#include <vector>

namespace winsim::se {

// Generic rights of files and devices mapped to specific ones.
struct GenericMapping {
    ACCESS_MASK Read, Write, Execute, All;
};
extern const GenericMapping kFileGenericMapping;

// The specific rights generic ones stand for; other bits are kept.
ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GenericMapping &mapping);

struct Token; // defined in token.cpp

// The token of the calling thread: SYSTEM for system threads and for the kernel's own work,
// otherwise the program token the test chose with winsim::SetProgramUser.
const Token *CurrentToken();
const Token *SystemToken();

// Parses the SDDL subset the system uses ("D:P(A;;GA;;;SY)(A;;GRGW;;;WD)", rights GA GR GW GX
// or a hex mask, trustees SY BA BU WD IU AU or a SID string) into a self-relative security
// descriptor allocated from paged pool (tag "Se  "), freed with ExFreePool. Bad text gives
// STATUS_INVALID_PARAMETER.
NTSTATUS SecurityDescriptorFromSddl(const char16_t *sddl, PVOID *descriptor, ULONG *length);

// Checks `desired` (generic rights mapped through `mapping`; MAXIMUM_ALLOWED supported) against
// the descriptor's DACL for the token: deny ACEs first as Windows orders them, groups with
// SE_GROUP_USE_FOR_DENY_ONLY only match deny ACEs. A null descriptor or a null DACL grants all.
// Returns STATUS_SUCCESS with *granted set, or STATUS_ACCESS_DENIED.
NTSTATUS AccessCheck(PVOID descriptor, const Token *token, ACCESS_MASK desired,
                     const GenericMapping &mapping, ACCESS_MASK *granted);

} // namespace winsim::se
