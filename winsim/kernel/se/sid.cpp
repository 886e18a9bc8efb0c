// Security identifiers: building, parsing from their string form, comparing.
#include <kernel/contract/token.h>

#include <cstring>

namespace winsim::se {

// Builds SIDs as byte vectors and reads them back through SID pointers cast onto the same bytes.
// Text goes through ParseSidString, which has ParseNumber read each field and passes the collected
// numbers to MakeSid. NtSid is the same builder with the NT authority filled in. The pointer AsSid
// returns lives only as long as the vector it came from.
SidBytes MakeSid(const SID_IDENTIFIER_AUTHORITY &authority, const std::vector<ULONG> &rids) {
    SidBytes bytes(FIELD_OFFSET(SID, SubAuthority) + rids.size() * sizeof(ULONG));
    auto *sid = reinterpret_cast<SID *>(bytes.data());
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = static_cast<UCHAR>(rids.size());
    sid->IdentifierAuthority = authority;
    std::memcpy(sid->SubAuthority, rids.data(), rids.size() * sizeof(ULONG));
    return bytes;
}

SidBytes NtSid(const std::vector<ULONG> &rids) {
    return MakeSid(SID_IDENTIFIER_AUTHORITY{SECURITY_NT_AUTHORITY}, rids);
}

const SID *AsSid(const SidBytes &sid) {
    return reinterpret_cast<const SID *>(sid.data());
}

// Takes the size from the count in the SID itself: S-1-5-32-544 has two sub-authorities, so 8 + 2
// * 4 = 16 bytes.
ULONG SidLength(const SID *sid) {
    return FIELD_OFFSET(SID, SubAuthority) + sid->SubAuthorityCount * sizeof(ULONG);
}

bool EqualSid(const SID *a, const SID *b) {
    // The counts must match before memcmp runs, since the length is taken from a alone.
    return a->Revision == b->Revision && a->SubAuthorityCount == b->SubAuthorityCount &&
           std::memcmp(a, b, SidLength(a)) == 0;
}

bool ParseNumber(std::u16string_view text, uint64_t max, uint64_t *value) {
    unsigned base = 10;
    // A bare "0x" stays decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char16_t c : text) {
        unsigned digit = c >= u'0' && c <= u'9'   ? c - u'0'
                         : c >= u'a' && c <= u'f' ? c - u'a' + 10
                         : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                  : 16;
        if (digit >= base)
            return false;
        v = v * base + digit;
        // Checked after each digit, so v never grows far past max before the loop gives up.
        if (v > max)
            return false;
    }
    *value = v;
    return true;
}

bool ParseSidString(std::u16string_view text, SidBytes *out) {
    if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text.substr(1, 3) != u"-1-")
        return false;
    text.remove_prefix(4);
    // The authority, then up to 15 relative identifiers, separated by '-'.
    uint64_t authority = 0;
    std::vector<ULONG> rids;
    for (bool first = true;; first = false) {
        size_t end = text.find(u'-');
        uint64_t value;
        if (!ParseNumber(text.substr(0, end), first ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull, &value))
            return false;
        if (first)
            authority = value;
        else if (rids.size() == SID_MAX_SUB_AUTHORITIES)
            return false;
        else
            rids.push_back(static_cast<ULONG>(value));
        // A trailing '-' leaves an empty field, which ParseNumber refuses; "S-1-5" alone passes
        // with no sub-authorities.
        if (end == std::u16string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    SID_IDENTIFIER_AUTHORITY a;
    // The authority is stored high byte first: 5 becomes 0,0,0,0,0,5.
    for (int i = 0; i < 6; ++i)
        a.Value[i] = static_cast<UCHAR>(authority >> (8 * (5 - i)));
    *out = MakeSid(a, rids);
    return true;
}

} // namespace winsim::se
