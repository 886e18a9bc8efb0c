// Security records in Windows' binary formats: SIDs, ACLs and their entries, security
// descriptors, privileges and token groups. Shared by kernel (ntddk.h) and programs (winnt.h).
#pragma once

#include <ntdef.h>

// Lays out the security data that kernel and program code exchange as raw bytes, so field order
// and sizes must stay as they are. A security descriptor leads to an owner, a group and two ACLs;
// an ACL is followed by its entries, and an entry ends in the SID it applies to. SIDs, ACLs and
// entries vary in length, so code must walk them by their stored counts and sizes and not by
// sizeof. Tokens describe their holder with the same SIDs, paired with attributes, and with
// privileges named by LUID.
#define MAXIMUM_ALLOWED 0x02000000L
#define ACCESS_SYSTEM_SECURITY 0x01000000L

// Holds one object type's specific rights for each of the four generic ones, so that generic bits
// in a request can be replaced before an access check.
typedef struct _GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

// Two 32-bit halves keep the alignment at 4 bytes, which is why LUID_AND_ATTRIBUTES takes 12 bytes
// and not 16.
typedef struct _LUID {
    ULONG LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    ULONG Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

// ---------------------------------------------------------------------------------------------
// Security identifiers

typedef struct _SID_IDENTIFIER_AUTHORITY {
    // Most significant byte first, unlike the little-endian integers around it: authority 5 is
    // stored as 0, 0, 0, 0, 0, 5.
    UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    // The first of SubAuthorityCount elements; the rest follow in memory beyond the declared
    // array. A SID takes 8 + 4 * count bytes, so S-1-5-32-544, with two, takes 16 although
    // sizeof(SID) is 12.
    ULONG SubAuthority[1];
} SID, *PISID;
typedef PVOID PSID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
// sizeof(SID) already counts one sub-authority, so it is taken off before adding fifteen: 12 - 4 +
// 60 = 68 bytes.
#define SECURITY_MAX_SID_SIZE                                                                      \
    (sizeof(SID) - sizeof(ULONG) + (SID_MAX_SUB_AUTHORITIES * sizeof(ULONG)))

#define SECURITY_NULL_SID_AUTHORITY                                                                \
    { 0, 0, 0, 0, 0, 0 }
#define SECURITY_WORLD_SID_AUTHORITY                                                               \
    { 0, 0, 0, 0, 0, 1 }
#define SECURITY_LOCAL_SID_AUTHORITY                                                               \
    { 0, 0, 0, 0, 0, 2 }
#define SECURITY_NT_AUTHORITY                                                                      \
    { 0, 0, 0, 0, 0, 5 }
#define SECURITY_MANDATORY_LABEL_AUTHORITY                                                         \
    { 0, 0, 0, 0, 0, 16 }

#define SECURITY_WORLD_RID 0x00000000L
#define SECURITY_INTERACTIVE_RID 0x00000004L
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000BL
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_NT_NON_UNIQUE 0x00000015L
// First sub-authority of the built-in groups, with an alias RID after it: 0x20 and 0x220 under the
// NT authority make S-1-5-32-544, Administrators.
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L

// The integrity levels rise with their RIDs, so two levels can be compared as numbers; they go
// under SECURITY_MANDATORY_LABEL_AUTHORITY, high being S-1-16-12288.
#define SECURITY_MANDATORY_UNTRUSTED_RID 0x00000000L
#define SECURITY_MANDATORY_LOW_RID 0x00001000L
#define SECURITY_MANDATORY_MEDIUM_RID 0x00002000L
#define SECURITY_MANDATORY_HIGH_RID 0x00003000L
#define SECURITY_MANDATORY_SYSTEM_RID 0x00004000L

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    ULONG Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

#define SE_GROUP_MANDATORY 0x00000001L
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002L
#define SE_GROUP_ENABLED 0x00000004L
#define SE_GROUP_OWNER 0x00000008L
// The group still matches entries that deny access but no longer those that allow it.
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010L
#define SE_GROUP_INTEGRITY 0x00000020L
#define SE_GROUP_INTEGRITY_ENABLED 0x00000040L
// Two bits, so a test must compare the masked value with the whole constant, not just with zero.
#define SE_GROUP_LOGON_ID 0xC0000000L

// ---------------------------------------------------------------------------------------------
// Access control lists

typedef struct _ACL {
    UCHAR AclRevision;
    UCHAR Sbz1;
    // Bytes of the whole list, this header and its entries included; AceCount says how many of
    // those entries to walk.
    USHORT AclSize;
    USHORT AceCount;
    USHORT Sbz2;
} ACL, *PACL;

#define ACL_REVISION 2
#define ACL_REVISION_DS 4

typedef struct _ACE_HEADER {
    UCHAR AceType;
    UCHAR AceFlags;
    // Bytes from this header to the next entry, the SID included. Walking a list means adding this
    // to the entry's address, which also steps over entry types the reader does not know.
    USHORT AceSize;
} ACE_HEADER, *PACE_HEADER;

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#define SYSTEM_MANDATORY_LABEL_ACE_TYPE 0x11

#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define NO_PROPAGATE_INHERIT_ACE 0x4
// The entry is passed on to children but takes no part in checks on the object that carries it.
#define INHERIT_ONLY_ACE 0x8
#define INHERITED_ACE 0x10

typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    // The first four bytes of the SID itself, not a pointer or an offset: take this field's
    // address as the PSID. With a 16-byte SID the entry needs 8 + 16 = 24 bytes.
    ULONG SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

// Same layout as ACCESS_ALLOWED_ACE; Header.AceType alone tells the two apart.
typedef struct _ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    ULONG SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

// ---------------------------------------------------------------------------------------------
// Security descriptors

typedef USHORT SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
typedef ULONG SECURITY_INFORMATION, *PSECURITY_INFORMATION;
// Untyped because it may point to either form below; SE_SELF_RELATIVE in Control tells which, and
// must be checked before reading the parts.
typedef PVOID PSECURITY_DESCRIPTOR;

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_REVISION1 1

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
// When clear, there is no DACL and access is not restricted. When set, a null DACL also grants
// everyone access, whereas one with no entries grants nobody any.
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_SELF_RELATIVE 0x8000

#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION 0x00000004L
#define SACL_SECURITY_INFORMATION 0x00000008L

// Self-relative form: the parts follow the header and are found by their offsets (0: absent).
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    // Counted in bytes from the start of this header, so the block can be copied or stored as it
    // is. An owner SID placed right after the header has offset 20.
    ULONG Owner;
    ULONG Group;
    ULONG Sacl;
    ULONG Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

// Absolute form: the parts are found by pointers.
typedef struct _SECURITY_DESCRIPTOR {
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

// The size of the absolute form, 40 bytes; the self-relative header alone is smaller, at 20.
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

C_ASSERT(sizeof(SID) == 12);
C_ASSERT(SECURITY_MAX_SID_SIZE == 68);
C_ASSERT(sizeof(ACL) == 8);
C_ASSERT(sizeof(ACE_HEADER) == 4);
C_ASSERT(FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) == 8);
C_ASSERT(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);
// Holds only with 8-byte pointers: 4 bytes of fields, 4 of padding and four pointers make 40, so a
// 32-bit build stops here.
C_ASSERT(sizeof(SECURITY_DESCRIPTOR) == 40);
C_ASSERT(sizeof(LUID_AND_ATTRIBUTES) == 12);

// ---------------------------------------------------------------------------------------------
// Privileges

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001L
#define SE_PRIVILEGE_ENABLED 0x00000002L
#define SE_PRIVILEGE_REMOVED 0x00000004L
#define SE_PRIVILEGE_USED_FOR_ACCESS 0x80000000L

// These numbers are the LowPart of a privilege's LUID, with HighPart zero. They are values, not
// bits, and the sequence has gaps, such as from 25 to 28.
#define SE_CREATE_TOKEN_PRIVILEGE (2L)
#define SE_ASSIGNPRIMARYTOKEN_PRIVILEGE (3L)
#define SE_LOCK_MEMORY_PRIVILEGE (4L)
#define SE_INCREASE_QUOTA_PRIVILEGE (5L)
#define SE_MACHINE_ACCOUNT_PRIVILEGE (6L)
#define SE_TCB_PRIVILEGE (7L)
#define SE_SECURITY_PRIVILEGE (8L)
#define SE_TAKE_OWNERSHIP_PRIVILEGE (9L)
#define SE_LOAD_DRIVER_PRIVILEGE (10L)
#define SE_SYSTEM_PROFILE_PRIVILEGE (11L)
#define SE_SYSTEMTIME_PRIVILEGE (12L)
#define SE_PROF_SINGLE_PROCESS_PRIVILEGE (13L)
#define SE_INC_BASE_PRIORITY_PRIVILEGE (14L)
#define SE_CREATE_PAGEFILE_PRIVILEGE (15L)
#define SE_CREATE_PERMANENT_PRIVILEGE (16L)
#define SE_BACKUP_PRIVILEGE (17L)
#define SE_RESTORE_PRIVILEGE (18L)
#define SE_SHUTDOWN_PRIVILEGE (19L)
#define SE_DEBUG_PRIVILEGE (20L)
#define SE_AUDIT_PRIVILEGE (21L)
#define SE_SYSTEM_ENVIRONMENT_PRIVILEGE (22L)
#define SE_CHANGE_NOTIFY_PRIVILEGE (23L)
#define SE_REMOTE_SHUTDOWN_PRIVILEGE (24L)
#define SE_UNDOCK_PRIVILEGE (25L)
#define SE_MANAGE_VOLUME_PRIVILEGE (28L)
#define SE_IMPERSONATE_PRIVILEGE (29L)
#define SE_CREATE_GLOBAL_PRIVILEGE (30L)
#define SE_INC_WORKING_SET_PRIVILEGE (33L)
#define SE_TIME_ZONE_PRIVILEGE (34L)
#define SE_CREATE_SYMBOLIC_LINK_PRIVILEGE (35L)
