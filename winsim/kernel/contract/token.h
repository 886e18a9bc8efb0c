// Kernel contract. Included by the reference monitor's parts and by the Win32 layer, whose token
// handles hold these tokens; tests of security include it.
//
// The security reference monitor's records: SIDs kept by value and tokens. Shared by the
// reference monitor's parts and the Win32 security calls.
#pragma once

#include <kernel/contract/se.h>

#include <winsim_security_types.h>

#include <string_view>

namespace winsim::se {

// A SID in its binary form.
using SidBytes = std::vector<UCHAR>;

SidBytes MakeSid(const SID_IDENTIFIER_AUTHORITY &authority, const std::vector<ULONG> &rids);
// S-1-5-rids: the NT authority's SIDs.
SidBytes NtSid(const std::vector<ULONG> &rids);
// A whole number in decimal or 0x-prefixed hex, at most `max`.
bool ParseNumber(std::u16string_view text, uint64_t max, uint64_t *value);
// Parses "S-1-5-32-544" (authority in decimal, or hex above 32 bits); false when it is not one.
bool ParseSidString(std::u16string_view text, SidBytes *sid);
ULONG SidLength(const SID *sid);
bool EqualSid(const SID *a, const SID *b);

struct TokenGroup {
    SidBytes Sid;
    ULONG Attributes; // SE_GROUP_*
};

struct Token {
    SidBytes User;
    std::vector<TokenGroup> Groups; // the integrity label is among them, as on Windows
    std::vector<LUID_AND_ATTRIBUTES> Privileges;
    ULONG IntegrityRid; // SECURITY_MANDATORY_*_RID
    bool Elevated;
};

const SID *AsSid(const SidBytes &sid);

// Well-formed records: a SID of the known revision and at most 15 relative identifiers; an ACL
// whose entries lie within its size, each allow or deny entry holding a whole valid SID; a
// descriptor of the known revision whose parts are all well formed.
bool ValidSid(const void *sid);
bool ValidAcl(const ACL *acl);
bool ValidDescriptor(const void *descriptor);

// Appends an allow or deny entry, as RtlAddAccessAllowedAce does: STATUS_INVALID_ACL,
// STATUS_INVALID_SID, STATUS_REVISION_MISMATCH or STATUS_ALLOTTED_SPACE_EXCEEDED when it cannot.
NTSTATUS AddAce(PACL acl, ULONG revision, UCHAR type, ACCESS_MASK mask, PSID sid);

// The parts of a descriptor in either form; a part whose "present" flag is clear is null.
struct DescriptorParts {
    SECURITY_DESCRIPTOR_CONTROL Control = 0;
    const SID *Owner = nullptr;
    const SID *Group = nullptr;
    const ACL *Sacl = nullptr;
    const ACL *Dacl = nullptr;
};
DescriptorParts PartsOf(const void *descriptor);

// A self-relative descriptor holding copies of the parts, with their control flags, allocated
// from paged pool (tag "Se  ") and freed with ExFreePool.
NTSTATUS SelfRelativeFromParts(const DescriptorParts &parts, PVOID *descriptor);

} // namespace winsim::se
