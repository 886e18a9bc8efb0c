// Access tokens for programs: opening the process token, duplicating it for impersonation,
// reading its information, privileges by name, and enabling or disabling them.
#include <user/contract/tokens.h>

#include <user/contract/program.h>
#include "win32.h"

#include <text/case.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

using winsim::user::Fail;
using winsim::user::TokenObject;

namespace {

// Only the destructor runs here: the object was built with placement new inside memory from
// ObCreateObject, so that memory is not this function's to free.
void DeleteToken(void *body) {
    static_cast<TokenObject *>(body)->~TokenObject();
}

// Its address is what tells a token from other objects: ReferenceToken passes it to
// ReferenceHandle, which refuses a handle to anything else.
_OBJECT_TYPE g_tokenType{"Token", nullptr, DeleteToken, {0}};

const winsim::se::GenericMapping kTokenMapping = {TOKEN_READ, TOKEN_WRITE, TOKEN_EXECUTE,
                                                  TOKEN_ALL_ACCESS};

// Returns a token with one reference that belongs to the caller, or null when the object cannot be
// created. The logon data is copied, so a privilege changed later on this token does not reach the
// source.
TokenObject *NewToken(const winsim::se::Token &from, TOKEN_TYPE type,
                      SECURITY_IMPERSONATION_LEVEL level) {
    void *body = winsim::ke::ObCreateObject(&g_tokenType, sizeof(TokenObject));
    if (body == nullptr)
        return nullptr;
    auto *token = new (body) TokenObject;
    token->Token = from;
    token->Type = type;
    token->Level = level;
    return token;
}

// The process tokens kept between calls, with one reference held by each filled slot. Lock guards
// all the fields. Programs and system threads have separate slots, so a system thread's call does
// not displace the program's token.
struct ProcessTokens {
    std::mutex Lock;
    TokenObject *Program = nullptr;
    const winsim::se::Token *ProgramLogon = nullptr; // what Program was made from
    TokenObject *System = nullptr;
};

ProcessTokens &Process() {
    static ProcessTokens tokens;
    return tokens;
}

// A program's own token grants it every right; the rights asked for are what the handle gets.
ACCESS_MASK TokenAccess(DWORD desired) {
    if (desired & MAXIMUM_ALLOWED)
        return TOKEN_ALL_ACCESS;
    return winsim::se::MapGeneric(desired, kTokenMapping);
}

BOOL ReturnHandle(TokenObject *token, ACCESS_MASK granted, PHANDLE out) {
    *out = winsim::ke::ObInsertHandle(token, granted, false);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Privilege names and their values, the same on every Windows system.
constexpr struct {
    std::u16string_view Name;
    // The low half of the privilege's LUID; the high half is 0, as CallerPrivilege and
    // LookupPrivilegeValueW both assume.
    LONG Value;
} kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},
    {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},
    {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeMachineAccountPrivilege", 6},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},
    {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14},
    {u"SeCreatePagefilePrivilege", 15},
    {u"SeCreatePermanentPrivilege", 16},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},
    {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},
    {u"SeEnableDelegationPrivilege", 27},
    {u"SeManageVolumePrivilege", 28},
    {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
    {u"SeTrustedCredManAccessPrivilege", 31},
    {u"SeRelabelPrivilege", 32},
    {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},
    {u"SeCreateSymbolicLinkPrivilege", 35},
    {u"SeDelegateSessionUserImpersonatePrivilege", 36},
};

bool SameLuid(const LUID &a, const LUID &b) {
    return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

// Gives the first group marked as the integrity label, or null when the token has none. The
// pointer leads into token.Groups, so it is good only while that token lives and its groups stay
// unchanged.
const winsim::se::SidBytes *LabelOf(const winsim::se::Token &token) {
    for (const auto &g : token.Groups)
        if (g.Attributes & SE_GROUP_INTEGRITY)
            return &g.Sid;
    return nullptr;
}

TOKEN_ELEVATION_TYPE ElevationType(const winsim::se::Token &token) {
    if (token.Elevated)
        return TokenElevationTypeFull;
    // A filtered administrator's token keeps Administrators for deny only.
    auto admins = winsim::se::NtSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    for (const auto &g : token.Groups)
        if ((g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) && g.Sid == admins)
            return TokenElevationTypeLimited;
    return TokenElevationTypeDefault;
}

// Writes a class's information into `out` when it is large enough and sets *needed to its size;
// returns ERROR_SUCCESS or the error.
DWORD QueryToken(const TokenObject &object, const winsim::se::Token &token,
                 TOKEN_INFORMATION_CLASS kind, UCHAR *out, DWORD length, DWORD *needed) {
    // Sets the size before testing it, so a caller that passes a null or short buffer still learns
    // how much to allocate.
    auto fits = [&](size_t size) {
        *needed = static_cast<DWORD>(size);
        return out != nullptr && size <= length;
    };
    // The SIDs follow the fixed part, which points to them.
    auto putSid = [&](SID_AND_ATTRIBUTES *entry, size_t at, const winsim::se::SidBytes &sid,
                      ULONG attributes) {
        // The stored pointer leads into the caller's own buffer, so the result cannot be moved by
        // copying its bytes elsewhere. `at` counts bytes from the start of `out`.
        std::memcpy(out + at, sid.data(), sid.size());
        entry->Sid = out + at;
        entry->Attributes = attributes;
    };
    auto putDword = [&](DWORD value) {
        if (!fits(sizeof(DWORD)))
            return DWORD(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(out, &value, sizeof value);
        return DWORD(ERROR_SUCCESS);
    };
    switch (kind) {
        case TokenUser: {
            // On a 64-bit build TOKEN_USER takes 16 bytes, so a user SID of 28 bytes needs 44,
            // with the SID at offset 16.
            if (!fits(sizeof(TOKEN_USER) + token.User.size()))
                return ERROR_INSUFFICIENT_BUFFER;
            putSid(&reinterpret_cast<TOKEN_USER *>(out)->User, sizeof(TOKEN_USER), token.User, 0);
            return ERROR_SUCCESS;
        }
        case TokenGroups: {
            // FIELD_OFFSET leaves out the one entry that TOKEN_GROUPS already declares; sizeof
            // would count it twice. On a 64-bit build three groups give 8 + 3 * 16 = 56, and SIDs
            // of 12, 16 and 12 bytes then start at 56, 68 and 84, for a size of 96.
            size_t fixed = FIELD_OFFSET(TOKEN_GROUPS, Groups) +
                           token.Groups.size() * sizeof(SID_AND_ATTRIBUTES);
            size_t size = fixed;
            for (const auto &g : token.Groups)
                size += g.Sid.size();
            if (!fits(size))
                return ERROR_INSUFFICIENT_BUFFER;
            auto *groups = reinterpret_cast<TOKEN_GROUPS *>(out);
            groups->GroupCount = static_cast<DWORD>(token.Groups.size());
            size_t at = fixed;
            for (size_t i = 0; i < token.Groups.size(); ++i) {
                putSid(&groups->Groups[i], at, token.Groups[i].Sid, token.Groups[i].Attributes);
                at += token.Groups[i].Sid.size();
            }
            return ERROR_SUCCESS;
        }
        case TokenPrivileges: {
            // The header is 4 bytes and each entry 12, so five privileges need 64 bytes. The
            // entries hold no pointers and are copied as one block.
            size_t size = FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) +
                          token.Privileges.size() * sizeof(LUID_AND_ATTRIBUTES);
            if (!fits(size))
                return ERROR_INSUFFICIENT_BUFFER;
            auto *privileges = reinterpret_cast<TOKEN_PRIVILEGES *>(out);
            privileges->PrivilegeCount = static_cast<DWORD>(token.Privileges.size());
            std::memcpy(privileges->Privileges, token.Privileges.data(),
                        token.Privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
            return ERROR_SUCCESS;
        }
        case TokenIntegrityLevel: {
            const winsim::se::SidBytes *label = LabelOf(token);
            if (label == nullptr)
                return ERROR_INVALID_PARAMETER;
            if (!fits(sizeof(TOKEN_MANDATORY_LABEL) + label->size()))
                return ERROR_INSUFFICIENT_BUFFER;
            putSid(&reinterpret_cast<TOKEN_MANDATORY_LABEL *>(out)->Label,
                   sizeof(TOKEN_MANDATORY_LABEL), *label,
                   SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED);
            return ERROR_SUCCESS;
        }
        case TokenType:
            return putDword(object.Type);
        case TokenImpersonationLevel:
            if (object.Type != TokenImpersonation)
                return ERROR_INVALID_PARAMETER;
            return putDword(object.Level);
        case TokenElevation:
            return putDword(token.Elevated ? 1 : 0);
        case TokenElevationType:
            return putDword(ElevationType(token));
        default:
            // Owner, primary group, default DACL, source, statistics, linked token and the
            // rest are not kept by this system's tokens.
            return kind >= TokenUser && kind <= TokenIntegrityLevel ? ERROR_NOT_SUPPORTED
                                                                    : ERROR_INVALID_PARAMETER;
    }
}

} // namespace

namespace winsim::user {

// Success hands the caller a reference it must release. Access is decided by the rights the handle
// was opened with, not by the token.
TokenObject *ReferenceToken(HANDLE handle, ACCESS_MASK access) {
    ACCESS_MASK granted = 0;
    auto *token = static_cast<TokenObject *>(ReferenceHandle(handle, &g_tokenType, &granted));
    // Every bit asked for must be granted: a handle with TOKEN_QUERY alone fails a request for
    // TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES. The reference is dropped here, as the caller gets
    // null and cannot do so.
    if (token != nullptr && (granted & access) != access) {
        ObfDereferenceObject(token);
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return token;
}

TokenObject *ReferenceProcessToken() {
    const se::Token *logon = se::CurrentToken();
    ProcessTokens &process = Process();
    // Held from the lookup until the caller's reference is taken. Two threads then cannot both
    // fill an empty slot, and ResetProcessTokens cannot drop the last reference to a token that is
    // about to be returned.
    std::lock_guard guard(process.Lock);
    TokenObject **slot = &process.System;
    if (logon != se::SystemToken()) {
        slot = &process.Program;
        // The logons are compared by address. When the program's user has changed, the slot gives
        // up its reference; handles already open keep the old token alive and go on seeing its
        // state.
        if (process.Program != nullptr && process.ProgramLogon != logon) {
            ObfDereferenceObject(process.Program);
            process.Program = nullptr;
        }
        process.ProgramLogon = logon;
    }
    if (*slot == nullptr)
        *slot = NewToken(*logon, TokenPrimary, SecurityAnonymous);
    if (*slot != nullptr)
        ObfReferenceObject(*slot);
    return *slot;
}

// Drops the references the slots hold; a token still open through a handle lives on until that
// handle closes. Later calls to ReferenceProcessToken make new tokens, with the privileges as the
// logon gives them.
void ResetProcessTokens() {
    ProcessTokens &process = Process();
    std::lock_guard guard(process.Lock);
    for (TokenObject **slot : {&process.Program, &process.System}) {
        if (*slot != nullptr)
            ObfDereferenceObject(*slot);
        *slot = nullptr;
    }
    process.ProgramLogon = nullptr;
}

namespace {

// The privilege's state in the caller's token: nullopt when it does not hold it at all.
std::optional<bool> CallerPrivilege(LONG privilege) {
    TokenObject *token = ReferenceProcessToken();
    if (token == nullptr)
        return std::nullopt;
    // Stays empty unless an entry matches, so three outcomes come back: not held, held but
    // disabled, held and enabled.
    std::optional<bool> enabled;
    {
        // AdjustTokenPrivileges may resize this vector on another thread, so it is walked under
        // the token's lock.
        std::lock_guard guard(token->Lock);
        for (const auto &p : token->Token.Privileges)
            if (p.Luid.LowPart == static_cast<ULONG>(privilege) && p.Luid.HighPart == 0)
                enabled = (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    ObfDereferenceObject(token);
    return enabled;
}

} // namespace

bool CallerPrivilegeEnabled(LONG privilege) {
    return CallerPrivilege(privilege).value_or(false);
}

bool CallerHoldsPrivilege(LONG privilege) {
    return CallerPrivilege(privilege).has_value();
}

bool CallerIsAdministrator() {
    TokenObject *token = ReferenceProcessToken();
    if (token == nullptr)
        return false;
    auto admins = se::NtSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    auto system = se::NtSid({SECURITY_LOCAL_SYSTEM_RID});
    // No token lock is needed here: only privileges change after a token is made, and this looks
    // at its user and groups.
    bool admin = TokenHasEnabledSid(token->Token, se::AsSid(admins)) ||
                 TokenHasEnabledSid(token->Token, se::AsSid(system));
    ObfDereferenceObject(token);
    return admin;
}

// The user matches regardless of attributes, while a group must be enabled and not for deny only.
// So an Administrators group kept for deny only in a filtered token does not count.
bool TokenHasEnabledSid(const se::Token &token, const SID *sid) {
    if (se::EqualSid(se::AsSid(token.User), sid))
        return true;
    for (const auto &g : token.Groups)
        if ((g.Attributes & SE_GROUP_ENABLED) && !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
            se::EqualSid(se::AsSid(g.Sid), sid))
            return true;
    return false;
}

} // namespace winsim::user

extern "C" {

// The pseudo handles: they name the caller without being in its handle table.
HANDLE WINAPI GetCurrentProcess(VOID) {
    return reinterpret_cast<HANDLE>(LONG_PTR(-1));
}

HANDLE WINAPI GetCurrentThread(VOID) {
    return reinterpret_cast<HANDLE>(LONG_PTR(-2));
}

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    if (TokenHandle == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *TokenHandle = nullptr;
    // Programs see no process but their own.
    if (ProcessHandle != GetCurrentProcess())
        return Fail(ERROR_INVALID_HANDLE);
    TokenObject *token = winsim::user::ReferenceProcessToken();
    if (token == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    BOOL result = ReturnHandle(token, TokenAccess(DesiredAccess), TokenHandle);
    ObfDereferenceObject(token);
    return result;
}

BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD, BOOL, PHANDLE TokenHandle) {
    if (TokenHandle == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *TokenHandle = nullptr;
    // The pseudo handle is in no handle table and so is not looked up. Any other value must be a
    // real thread handle, so that a bad one reports its own error and not ERROR_NO_TOKEN.
    if (ThreadHandle != GetCurrentThread()) {
        void *thread = winsim::user::ReferenceHandle(ThreadHandle, winsim::ke::ThreadObjectType);
        if (thread == nullptr)
            return FALSE;
        ObfDereferenceObject(thread);
    }
    // Departure from Windows: no thread impersonates, so every thread works with its process's
    // token and there is never a thread token to open.
    return Fail(ERROR_NO_TOKEN);
}

BOOL WINAPI DuplicateToken(HANDLE ExistingTokenHandle,
                           SECURITY_IMPERSONATION_LEVEL ImpersonationLevel,
                           PHANDLE DuplicateTokenHandle) {
    if (DuplicateTokenHandle == nullptr || ImpersonationLevel < SecurityAnonymous ||
        ImpersonationLevel > SecurityDelegation)
        return Fail(ERROR_INVALID_PARAMETER);
    *DuplicateTokenHandle = nullptr;
    TokenObject *source = winsim::user::ReferenceToken(ExistingTokenHandle, TOKEN_DUPLICATE);
    if (source == nullptr)
        return FALSE;
    // An impersonation token cannot be raised above the level it was given.
    if (source->Type == TokenImpersonation && ImpersonationLevel > source->Level) {
        ObfDereferenceObject(source);
        return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
    }
    // Copied under the source's lock, and the lock and reference are let go before the new object
    // is made, so the two tokens share nothing afterwards.
    winsim::se::Token copy;
    {
        std::lock_guard guard(source->Lock);
        copy = source->Token;
    }
    ObfDereferenceObject(source);
    TokenObject *duplicate = NewToken(copy, TokenImpersonation, ImpersonationLevel);
    if (duplicate == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // The rights are fixed, whatever the source handle had. Without TOKEN_ADJUST_PRIVILEGES the
    // new handle cannot be used to change privileges.
    BOOL result = ReturnHandle(duplicate, TOKEN_IMPERSONATE | TOKEN_QUERY, DuplicateTokenHandle);
    ObfDereferenceObject(duplicate);
    return result;
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength,
                                PDWORD ReturnLength) {
    if (ReturnLength == nullptr)
        return Fail(ERROR_NOACCESS);
    *ReturnLength = 0;
    TokenObject *object = winsim::user::ReferenceToken(TokenHandle, TOKEN_QUERY);
    if (object == nullptr)
        return FALSE;
    // QueryToken measures and then writes from this private copy, so a change made by another
    // thread cannot alter the size in between. The lock is not held while the program's buffer is
    // written.
    winsim::se::Token token;
    {
        std::lock_guard guard(object->Lock);
        token = object->Token;
    }
    DWORD error =
        QueryToken(*object, token, TokenInformationClass, static_cast<UCHAR *>(TokenInformation),
                   TokenInformationLength, ReturnLength);
    ObfDereferenceObject(object);
    if (error != ERROR_SUCCESS)
        return Fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                                  PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                                  PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    if (!DisableAllPrivileges && NewState == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (PreviousState != nullptr && ReturnLength == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Giving back the previous state reveals what the token holds, so it takes the right to query
    // as well.
    ACCESS_MASK needed = TOKEN_ADJUST_PRIVILEGES | (PreviousState ? TOKEN_QUERY : 0);
    TokenObject *token = winsim::user::ReferenceToken(TokenHandle, needed);
    if (token == nullptr)
        return FALSE;
    // Declared before the lock guard, so it is destroyed after it: the mutex lives inside the
    // token and must be unlocked before the last reference can go. It also covers each early
    // return below.
    struct Release {
        TokenObject *Token;
        ~Release() { ObfDereferenceObject(Token); }
    } release{token};
    std::lock_guard guard(token->Lock);
    auto &held = token->Token.Privileges;

    // Work out the change first: with too small a buffer for the previous state nothing changes.
    struct Change {
        size_t Index;
        ULONG Attributes; // new attributes
        bool Remove;
    };
    constexpr ULONG kEnabled = SE_PRIVILEGE_ENABLED;
    std::vector<Change> changes;
    bool allAssigned = true;
    if (DisableAllPrivileges) {
        // NewState is ignored here. Privileges already disabled are left out of the changes, and
        // the other attribute bits are kept.
        for (size_t i = 0; i < held.size(); ++i)
            if (held[i].Attributes & SE_PRIVILEGE_ENABLED)
                changes.push_back({i, held[i].Attributes & ~kEnabled, false});
    } else {
        for (DWORD n = 0; n < NewState->PrivilegeCount; ++n) {
            const LUID_AND_ATTRIBUTES &wanted = NewState->Privileges[n];
            auto it = std::find_if(held.begin(), held.end(), [&](const LUID_AND_ATTRIBUTES &p) {
                return SameLuid(p.Luid, wanted.Luid);
            });
            // A privilege that is not held does not stop the rest: it is skipped and only shows in
            // the last error.
            if (it == held.end()) {
                allAssigned = false;
                continue;
            }
            size_t index = static_cast<size_t>(it - held.begin());
            bool remove = (wanted.Attributes & SE_PRIVILEGE_REMOVED) != 0;
            // Only the enabled bit comes from the request. With enabled-by-default as 1 and
            // enabled as 2, a held value of 1 and a wanted 2 give 3; a wanted 0 gives 1, which is
            // no change and is not recorded.
            ULONG attributes = (it->Attributes & ~kEnabled) | (wanted.Attributes & kEnabled);
            if (remove || attributes != it->Attributes)
                changes.push_back({index, attributes, remove});
        }
    }

    if (PreviousState != nullptr) {
        // Counts just the entries that change, at 12 bytes each after a 4-byte count: two changes
        // need 28 bytes, and none still needs 4.
        DWORD size = static_cast<DWORD>(FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) +
                                        changes.size() * sizeof(LUID_AND_ATTRIBUTES));
        *ReturnLength = size;
        if (BufferLength < size)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        PreviousState->PrivilegeCount = static_cast<DWORD>(changes.size());
        // The old attributes are read from held here, before the loop below overwrites them. A
        // program can pass this list back as NewState to restore the enabled bits.
        for (size_t i = 0; i < changes.size(); ++i)
            PreviousState->Privileges[i] = held[changes[i].Index];
    }
    std::vector<bool> removed(held.size());
    for (const Change &c : changes) {
        held[c.Index].Attributes = c.Attributes;
        removed[c.Index] = c.Remove;
    }
    // Goes from the highest index down, as each erase shifts the entries after it. To remove 1 and
    // 3, 3 goes first and 1 still names the same entry. With nothing held the loop does not run.
    for (size_t i = held.size(); i-- > 0;)
        if (removed[i])
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    // Success either way; the last error tells whether every privilege named was held.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
    if (lpName == nullptr || lpLuid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // There is no other computer to ask.
    if (lpSystemName != nullptr && *lpSystemName != 0)
        return Fail(RPC_S_SERVER_UNAVAILABLE);
    std::u16string_view name(reinterpret_cast<const char16_t *>(lpName));
    for (const auto &p : kPrivileges) {
        if (winsim::text::EqualNoCase(p.Name, name)) {
            lpLuid->LowPart = static_cast<ULONG>(p.Value);
            lpLuid->HighPart = 0;
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

} // extern "C"
