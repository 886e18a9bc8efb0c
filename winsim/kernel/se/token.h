// The security reference monitor's records: SIDs kept by value and tokens. Shared by the
// reference monitor's parts and the Win32 security calls.
#pragma once

#include "se.h"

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

} // namespace winsim::se
