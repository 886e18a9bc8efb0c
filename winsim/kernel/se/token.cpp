// Tokens: SYSTEM for the kernel's own threads, and the program token the test or the machine
// chose. Their groups and privileges are those Windows gives the same kinds of logon.
#include <kernel/contract/token.h>

#include <atomic>

namespace winsim::se {
namespace {

// Builds one SYSTEM token and three program tokens on first use, then only hands out pointers to
// them. CurrentToken chooses by the calling thread: a system thread gets SYSTEM, and any other
// thread gets the program token picked by g_programUser. SetProgramUser changes that one atomic
// selector and leaves the tokens alone, so a pointer obtained earlier stays valid but keeps naming
// the earlier user.
constexpr ULONG kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
constexpr ULONG kIntegrity = SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED;

SidBytes Administrators() {
    return NtSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}
SidBytes Users() {
    return NtSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
}
SidBytes Everyone() {
    return MakeSid(SID_IDENTIFIER_AUTHORITY{SECURITY_WORLD_SID_AUTHORITY}, {0});
}
// The integrity level as a SID, S-1-16-<rid>, so that it can sit in the group list.
SidBytes Label(ULONG rid) {
    return MakeSid(SID_IDENTIFIER_AUTHORITY{SECURITY_MANDATORY_LABEL_AUTHORITY}, {rid});
}
// The machine's local accounts: S-1-5-21-<machine>-<rid>.
SidBytes LocalAccount(ULONG rid) {
    return NtSid({SECURITY_NT_NON_UNIQUE, 1000, 1000, 1000, rid});
}

// With the default attributes of 0 the privilege is held but disabled; pass kOn for one that is
// enabled from the start.
LUID_AND_ATTRIBUTES Privilege(LONG luid, ULONG attributes = 0) {
    return {{static_cast<ULONG>(luid), 0}, attributes};
}
constexpr ULONG kOn = SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED;

// Filled by position, so the values must follow the member order of Token: user, groups,
// privileges, integrity, elevated. Reordering that struct means reordering this list.
Token MakeSystemToken() {
    return {NtSid({SECURITY_LOCAL_SYSTEM_RID}),
            {{Administrators(), kEnabled | SE_GROUP_OWNER},
             {Everyone(), kEnabled},
             {NtSid({SECURITY_AUTHENTICATED_USER_RID}), kEnabled},
             {Label(SECURITY_MANDATORY_SYSTEM_RID), kIntegrity}},
            {Privilege(SE_TCB_PRIVILEGE, kOn), Privilege(SE_LOAD_DRIVER_PRIVILEGE),
             Privilege(SE_SECURITY_PRIVILEGE), Privilege(SE_TAKE_OWNERSHIP_PRIVILEGE),
             Privilege(SE_BACKUP_PRIVILEGE), Privilege(SE_RESTORE_PRIVILEGE),
             Privilege(SE_SHUTDOWN_PRIVILEGE), Privilege(SE_DEBUG_PRIVILEGE, kOn),
             Privilege(SE_SYSTEM_ENVIRONMENT_PRIVILEGE), Privilege(SE_CHANGE_NOTIFY_PRIVILEGE, kOn),
             Privilege(SE_UNDOCK_PRIVILEGE), Privilege(SE_IMPERSONATE_PRIVILEGE, kOn),
             Privilege(SE_CREATE_GLOBAL_PRIVILEGE, kOn)},
            SECURITY_MANDATORY_SYSTEM_RID,
            true};
}

// An interactive logon of a local account. An administrator's unelevated (filtered) token keeps
// Administrators for deny only and loses the administrators' privileges.
Token MakeProgramToken(UserKind kind) {
    bool admin = kind != UserKind::StandardUser;
    bool elevated = kind == UserKind::AdministratorElevated;
    Token t;
    // Both administrator kinds are the same account, 1001, and differ only in groups, privileges
    // and integrity; the standard user is 1002.
    t.User = LocalAccount(admin ? 1001 : 1002);
    if (admin) {
        // Deny-only keeps the group in the filtered token, so an ACE denying Administrators still
        // applies while one allowing them does not.
        ULONG attributes = elevated ? kEnabled | SE_GROUP_OWNER : SE_GROUP_USE_FOR_DENY_ONLY;
        t.Groups.push_back({Administrators(), attributes});
    }
    // Must be set before the groups are added, because the label among them is built from it.
    t.IntegrityRid = elevated ? SECURITY_MANDATORY_HIGH_RID : SECURITY_MANDATORY_MEDIUM_RID;
    t.Groups.insert(t.Groups.end(), {{Users(), kEnabled},
                                     {Everyone(), kEnabled},
                                     {NtSid({SECURITY_INTERACTIVE_RID}), kEnabled},
                                     {NtSid({SECURITY_AUTHENTICATED_USER_RID}), kEnabled},
                                     {Label(t.IntegrityRid), kIntegrity}});
    t.Elevated = elevated;
    // Shutdown is held but disabled, as for every interactive user: a program enables it
    // before asking for a restart.
    t.Privileges = {Privilege(SE_SHUTDOWN_PRIVILEGE), Privilege(SE_CHANGE_NOTIFY_PRIVILEGE, kOn),
                    Privilege(SE_UNDOCK_PRIVILEGE), Privilege(SE_INC_WORKING_SET_PRIVILEGE),
                    Privilege(SE_TIME_ZONE_PRIVILEGE)};
    // Added to the five privileges above, which makes 23 for an elevated token. Apart from
    // impersonation and creating global objects, the added ones start disabled and have to be
    // enabled before use.
    if (elevated)
        t.Privileges.insert(
            t.Privileges.end(),
            {Privilege(SE_INCREASE_QUOTA_PRIVILEGE), Privilege(SE_SECURITY_PRIVILEGE),
             Privilege(SE_TAKE_OWNERSHIP_PRIVILEGE), Privilege(SE_LOAD_DRIVER_PRIVILEGE),
             Privilege(SE_SYSTEM_PROFILE_PRIVILEGE), Privilege(SE_SYSTEMTIME_PRIVILEGE),
             Privilege(SE_PROF_SINGLE_PROCESS_PRIVILEGE), Privilege(SE_INC_BASE_PRIORITY_PRIVILEGE),
             Privilege(SE_CREATE_PAGEFILE_PRIVILEGE), Privilege(SE_BACKUP_PRIVILEGE),
             Privilege(SE_RESTORE_PRIVILEGE), Privilege(SE_DEBUG_PRIVILEGE),
             Privilege(SE_SYSTEM_ENVIRONMENT_PRIVILEGE), Privilege(SE_REMOTE_SHUTDOWN_PRIVILEGE),
             Privilege(SE_MANAGE_VOLUME_PRIVILEGE), Privilege(SE_IMPERSONATE_PRIVILEGE, kOn),
             Privilege(SE_CREATE_GLOBAL_PRIVILEGE, kOn),
             Privilege(SE_CREATE_SYMBOLIC_LINK_PRIVILEGE)});
    return t;
}

// The order of Programs is a contract with CurrentToken, which uses the UserKind value as the
// index: elevated administrator 0, unelevated 1, standard user 2.
struct Tokens {
    Token System = MakeSystemToken();
    Token Programs[3] = {MakeProgramToken(UserKind::AdministratorElevated),
                         MakeProgramToken(UserKind::AdministratorUnelevated),
                         MakeProgramToken(UserKind::StandardUser)};
};

Tokens &All() {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together.
    static Tokens tokens;
    return tokens;
}

std::atomic<UserKind> g_programUser{UserKind::AdministratorElevated};

} // namespace

const Token *SystemToken() {
    return &All().System;
}

const Token *CurrentToken() {
    // Only threads made by PsCreateSystemThread carry this flag. A host thread that gets its
    // thread object on first use does not, so a test's own thread runs as the program user.
    if (KeGetCurrentThread()->SystemThread)
        return SystemToken();
    return &All().Programs[static_cast<int>(g_programUser.load())];
}

} // namespace winsim::se

namespace winsim {

// Applies to the whole process: each thread that is not a system thread sees the new user at its
// next CurrentToken call, including threads already running.
void SetProgramUser(UserKind kind) {
    se::g_programUser.store(kind);
}
UserKind ProgramUser() {
    return se::g_programUser.load();
}

} // namespace winsim
