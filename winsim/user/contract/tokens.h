// Win32 layer contract. Included by the Win32 layer and by SetupAPI, which checks the calling
// program's token for the rights an installation needs.
//
// Programs' access tokens: objects behind token handles, each with its own copy of a logon's
// user, groups and privileges, so that enabling a privilege stays with the token it was enabled
// on.
#pragma once

#include <kernel/contract/token.h>

#include <windows.h>

#include <mutex>

namespace winsim::user {

struct TokenObject {
    se::Token Token;
    TOKEN_TYPE Type;
    SECURITY_IMPERSONATION_LEVEL Level; // of impersonation tokens
    std::mutex Lock;                    // guards Token.Privileges
};

// References the token behind a handle granted all of `access`; otherwise records
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED and returns null.
TokenObject *ReferenceToken(HANDLE handle, ACCESS_MASK access);

// The calling program's process token, referenced: one per program, made from the logon the
// machine's user kind gives (SYSTEM's for system threads), made afresh when the user changes.
TokenObject *ReferenceProcessToken();

// Whether the privilege (an SE_*_PRIVILEGE value) is held and enabled in the caller's token.
bool CallerPrivilegeEnabled(LONG privilege);
// Whether the caller's token holds it, enabled or not.
bool CallerHoldsPrivilege(LONG privilege);
// Whether the caller acts as an administrator: Administrators enabled in its token (not for deny
// only, as in a filtered token), or SYSTEM.
bool CallerIsAdministrator();

// Whether a SID is the token's user or one of its enabled groups (deny-only groups are not).
bool TokenHasEnabledSid(const se::Token &token, const SID *sid);

} // namespace winsim::user
