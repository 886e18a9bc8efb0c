// The SDDL subset devices and INF files use: a DACL ("D:", flags "P" or "NO_ACCESS_CONTROL")
// of allow and deny entries, turned into a self-relative security descriptor.
#include <kernel/contract/token.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace winsim::se {
namespace {

// Sid holds the SID in binary form, so its size is the number of bytes the entry needs for it.
struct Entry {
    UCHAR Type;
    ACCESS_MASK Mask;
    SidBytes Sid;
};

bool ParseTrustee(std::u16string_view text, SidBytes *sid) {
    static const struct {
        std::u16string_view Alias;
        std::vector<ULONG> Rids; // under the NT authority
    } aliases[] = {
        {u"SY", {SECURITY_LOCAL_SYSTEM_RID}},
        {u"BA", {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}},
        {u"BU", {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}},
        {u"IU", {SECURITY_INTERACTIVE_RID}},
        {u"AU", {SECURITY_AUTHENTICATED_USER_RID}},
    };
    // Handled apart from the table because its authority is the world one, not NT. In the rights
    // field the same two letters mean WRITE_DAC.
    if (text == u"WD") {
        *sid =
            MakeSid(SID_IDENTIFIER_AUTHORITY{SECURITY_WORLD_SID_AUTHORITY}, {SECURITY_WORLD_RID});
        return true;
    }
    for (const auto &a : aliases) {
        if (text == a.Alias) {
            *sid = NtSid(a.Rids);
            return true;
        }
    }
    // Text that is no alias must be a SID in string form.
    return ParseSidString(text, sid);
}

// Rights are concatenated two-letter codes ("GRGW") or one hex mask ("0x1F01FF").
bool ParseRights(std::u16string_view text, ACCESS_MASK *mask) {
    static const struct {
        std::u16string_view Code;
        ACCESS_MASK Mask;
    } codes[] = {
        {u"GA", GENERIC_ALL},        {u"GR", GENERIC_READ},
        {u"GW", GENERIC_WRITE},      {u"GX", GENERIC_EXECUTE},
        {u"FA", FILE_ALL_ACCESS},    {u"FR", FILE_GENERIC_READ},
        {u"FW", FILE_GENERIC_WRITE}, {u"FX", FILE_GENERIC_EXECUTE},
        {u"RC", READ_CONTROL},       {u"SD", DELETE},
        {u"WD", WRITE_DAC},          {u"WO", WRITE_OWNER},
    };
    *mask = 0;
    if (text.starts_with(u"0x") || text.starts_with(u"0X")) {
        uint64_t number;
        // The limit is the largest 32-bit mask, so the cast below loses nothing.
        if (!ParseNumber(text, 0xFFFFFFFF, &number))
            return false;
        *mask = static_cast<ACCESS_MASK>(number);
        // A mask of 0 is refused, as the entry would neither allow nor deny anything.
        return *mask != 0;
    }
    // With an even length each step below has a full two-letter code: "GRGW" is looked up as "GR"
    // and "GW", and the two masks are combined.
    if (text.empty() || text.size() % 2 != 0)
        return false;
    for (size_t at = 0; at < text.size(); at += 2) {
        const auto *code = std::find_if(std::begin(codes), std::end(codes), [&](const auto &c) {
            return c.Code == text.substr(at, 2);
        });
        if (code == std::end(codes))
            return false;
        *mask |= code->Mask;
    }
    return true;
}

// "(type;flags;rights;object guid;inherited object guid;trustee)" without the parentheses.
bool ParseEntry(std::u16string_view text, Entry *entry) {
    std::u16string_view fields[6];
    for (int i = 0; i < 6; ++i) {
        // The first five fields end at a semicolon and the sixth takes the rest: "A;;GA;;;SY"
        // gives "A", "", "GA", "", "" and "SY". Any further semicolon ends up in the trustee.
        size_t end = i < 5 ? text.find(u';') : text.size();
        if (end == std::u16string_view::npos)
            return false;
        fields[i] = text.substr(0, end);
        text.remove_prefix(i < 5 ? end + 1 : end);
    }
    if (fields[0] == u"A")
        entry->Type = ACCESS_ALLOWED_ACE_TYPE;
    else if (fields[0] == u"D")
        entry->Type = ACCESS_DENIED_ACE_TYPE;
    else
        return false;
    // Inheritance flags and object entries do not occur on devices.
    return fields[1].empty() && fields[3].empty() && fields[4].empty() &&
           ParseRights(fields[2], &entry->Mask) && ParseTrustee(fields[5], &entry->Sid);
}

} // namespace

NTSTATUS SecurityDescriptorFromSddl(const char16_t *sddl, PVOID *descriptor, ULONG *length) {
    if (sddl == nullptr || descriptor == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string_view text(sddl);
    bool hasDacl = false, nullDacl = false, protectedDacl = false;
    std::vector<Entry> entries;
    if (!text.empty()) {
        if (!text.starts_with(u"D:"))
            return STATUS_INVALID_PARAMETER;
        hasDacl = true;
        text.remove_prefix(2);
        if (text.starts_with(u"P")) {
            protectedDacl = true;
            text.remove_prefix(1);
        }
        if (text == u"NO_ACCESS_CONTROL") {
            nullDacl = true;
            text = {};
        }
        while (!text.empty()) {
            size_t close = text.find(u')');
            Entry entry;
            if (text[0] != u'(' || close == std::u16string_view::npos ||
                !ParseEntry(text.substr(1, close - 1), &entry))
                return STATUS_INVALID_PARAMETER;
            entries.push_back(std::move(entry));
            text.remove_prefix(close + 1);
        }
    }

    ULONG aclSize = sizeof(ACL);
    for (const Entry &e : entries)
        aclSize += FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + static_cast<ULONG>(e.Sid.size());
    bool writeAcl = hasDacl && !nullDacl;
    if (aclSize > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    std::vector<UCHAR> dacl;
    if (writeAcl) {
        dacl.resize(aclSize);
        auto *acl = reinterpret_cast<ACL *>(dacl.data());
        acl->AclRevision = ACL_REVISION;
        acl->AclSize = static_cast<USHORT>(aclSize);
        acl->AceCount = static_cast<USHORT>(entries.size());
        auto *at = reinterpret_cast<UCHAR *>(acl + 1);
        for (const Entry &e : entries) {
            auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(at);
            ace->Header.AceType = e.Type;
            ace->Header.AceSize =
                static_cast<USHORT>(FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + e.Sid.size());
            ace->Mask = e.Mask;
            std::memcpy(&ace->SidStart, e.Sid.data(), e.Sid.size());
            at += ace->Header.AceSize;
        }
    }
    DescriptorParts parts;
    parts.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(
        (hasDacl ? SE_DACL_PRESENT : 0) | (protectedDacl ? SE_DACL_PROTECTED : 0));
    parts.Dacl = writeAcl ? reinterpret_cast<const ACL *>(dacl.data()) : nullptr;
    NTSTATUS status = SelfRelativeFromParts(parts, descriptor);
    if (NT_SUCCESS(status) && length)
        *length = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + (writeAcl ? aclSize : 0);
    return status;
}

} // namespace winsim::se
