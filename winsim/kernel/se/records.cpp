// The run-time library's security records: SIDs, ACLs and security descriptors built call by call,
// as drivers and programs build them, and the checks that a record is well formed.
#include <kernel/contract/token.h>

#include <cstring>

namespace winsim::se {
namespace {

constexpr ULONG kSidHeader = FIELD_OFFSET(SID, SubAuthority);
constexpr ULONG kAceSidOffset = FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart);
constexpr ULONG kSecurityTag = '  eS'; // "Se  "

// Where the next entry of a valid ACL goes.
UCHAR *EndOfEntries(ACL *acl) {
    auto *at = reinterpret_cast<UCHAR *>(acl + 1);
    for (USHORT i = 0; i < acl->AceCount; ++i)
        at += reinterpret_cast<ACE_HEADER *>(at)->AceSize;
    return at;
}

ULONG AclLength(const ACL *acl) {
    return acl ? acl->AclSize : 0;
}

ULONG SidLengthOrZero(const SID *sid) {
    return sid ? SidLength(sid) : 0;
}

} // namespace

bool ValidSid(const void *p) {
    auto *sid = static_cast<const SID *>(p);
    return sid != nullptr && sid->Revision == SID_REVISION &&
           sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

bool ValidAcl(const ACL *acl) {
    if (acl == nullptr || acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS ||
        acl->AclSize < sizeof(ACL))
        return false;
    auto *at = reinterpret_cast<const UCHAR *>(acl + 1);
    auto *end = reinterpret_cast<const UCHAR *>(acl) + acl->AclSize;
    for (USHORT i = 0; i < acl->AceCount; ++i) {
        auto *header = reinterpret_cast<const ACE_HEADER *>(at);
        if (end - at < static_cast<ptrdiff_t>(sizeof(ACE_HEADER)) ||
            header->AceSize < sizeof(ACE_HEADER) || header->AceSize % 4 != 0 ||
            header->AceSize > end - at)
            return false;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_ACE_TYPE) {
            auto *sid = reinterpret_cast<const SID *>(at + kAceSidOffset);
            if (header->AceSize < kAceSidOffset + kSidHeader || !ValidSid(sid) ||
                header->AceSize < kAceSidOffset + SidLength(sid))
                return false;
        }
        at += header->AceSize;
    }
    return true;
}

NTSTATUS AddAce(PACL acl, ULONG revision, UCHAR type, ACCESS_MASK mask, PSID sid) {
    if (!ValidAcl(acl))
        return STATUS_INVALID_ACL;
    if (!ValidSid(sid))
        return STATUS_INVALID_SID;
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS)
        return STATUS_REVISION_MISMATCH;
    auto *source = static_cast<const SID *>(sid);
    ULONG size = kAceSidOffset + SidLength(source);
    UCHAR *at = EndOfEntries(acl);
    if (at + size > reinterpret_cast<UCHAR *>(acl) + acl->AclSize)
        return STATUS_ALLOTTED_SPACE_EXCEEDED;
    auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(at);
    ace->Header.AceType = type;
    ace->Header.AceFlags = 0;
    ace->Header.AceSize = static_cast<USHORT>(size);
    ace->Mask = mask;
    std::memcpy(&ace->SidStart, source, SidLength(source));
    ++acl->AceCount;
    // A newer entry makes the list of its revision.
    if (acl->AclRevision < revision)
        acl->AclRevision = static_cast<UCHAR>(revision);
    return STATUS_SUCCESS;
}

DescriptorParts PartsOf(const void *descriptor) {
    DescriptorParts parts;
    auto *relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(descriptor);
    parts.Control = relative->Control;
    if (relative->Control & SE_SELF_RELATIVE) {
        auto at = [&](ULONG offset) {
            return offset ? static_cast<const UCHAR *>(descriptor) + offset : nullptr;
        };
        parts.Owner = reinterpret_cast<const SID *>(at(relative->Owner));
        parts.Group = reinterpret_cast<const SID *>(at(relative->Group));
        parts.Sacl = reinterpret_cast<const ACL *>(at(relative->Sacl));
        parts.Dacl = reinterpret_cast<const ACL *>(at(relative->Dacl));
    } else {
        auto *absolute = static_cast<const SECURITY_DESCRIPTOR *>(descriptor);
        parts.Owner = static_cast<const SID *>(absolute->Owner);
        parts.Group = static_cast<const SID *>(absolute->Group);
        parts.Sacl = absolute->Sacl;
        parts.Dacl = absolute->Dacl;
    }
    if (!(relative->Control & SE_SACL_PRESENT))
        parts.Sacl = nullptr;
    if (!(relative->Control & SE_DACL_PRESENT))
        parts.Dacl = nullptr;
    return parts;
}

bool ValidDescriptor(const void *descriptor) {
    if (descriptor == nullptr ||
        static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(descriptor)->Revision !=
            SECURITY_DESCRIPTOR_REVISION)
        return false;
    DescriptorParts parts = PartsOf(descriptor);
    return (parts.Owner == nullptr || ValidSid(parts.Owner)) &&
           (parts.Group == nullptr || ValidSid(parts.Group)) &&
           (parts.Sacl == nullptr || ValidAcl(parts.Sacl)) &&
           (parts.Dacl == nullptr || ValidAcl(parts.Dacl));
}

NTSTATUS SelfRelativeFromParts(const DescriptorParts &parts, PVOID *descriptor) {
    constexpr ULONG header = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    ULONG total = header + SidLengthOrZero(parts.Owner) + SidLengthOrZero(parts.Group) +
                  AclLength(parts.Sacl) + AclLength(parts.Dacl);
    auto *sd = static_cast<SECURITY_DESCRIPTOR_RELATIVE *>(
        ExAllocatePoolWithTag(PagedPool, total, kSecurityTag));
    if (sd == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(sd, 0, total);
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(parts.Control | SE_SELF_RELATIVE);
    ULONG at = header;
    auto place = [&](const void *part, ULONG length, ULONG *offset) {
        if (part == nullptr)
            return;
        std::memcpy(reinterpret_cast<UCHAR *>(sd) + at, part, length);
        *offset = at;
        at += length;
    };
    place(parts.Owner, SidLengthOrZero(parts.Owner), &sd->Owner);
    place(parts.Group, SidLengthOrZero(parts.Group), &sd->Group);
    place(parts.Sacl, AclLength(parts.Sacl), &sd->Sacl);
    place(parts.Dacl, AclLength(parts.Dacl), &sd->Dacl);
    *descriptor = sd;
    return STATUS_SUCCESS;
}

} // namespace winsim::se

using namespace winsim::se;

extern "C" {

ULONG RtlLengthRequiredSid(ULONG SubAuthorityCount) {
    return kSidHeader + SubAuthorityCount * sizeof(ULONG);
}

NTSTATUS RtlInitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY IdentifierAuthority,
                          UCHAR SubAuthorityCount) {
    if (SubAuthorityCount > SID_MAX_SUB_AUTHORITIES)
        return STATUS_INVALID_PARAMETER;
    auto *sid = static_cast<SID *>(Sid);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = SubAuthorityCount;
    sid->IdentifierAuthority = *IdentifierAuthority;
    return STATUS_SUCCESS;
}

PULONG RtlSubAuthoritySid(PSID Sid, ULONG SubAuthority) {
    return &static_cast<SID *>(Sid)->SubAuthority[SubAuthority];
}

BOOLEAN RtlValidSid(PSID Sid) {
    return ValidSid(Sid);
}

ULONG RtlLengthSid(PSID Sid) {
    return SidLength(static_cast<const SID *>(Sid));
}

NTSTATUS RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision) {
    if (AclLength < sizeof(ACL))
        return STATUS_BUFFER_TOO_SMALL;
    if (AclRevision < ACL_REVISION || AclRevision > ACL_REVISION_DS || AclLength > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    Acl->AclRevision = static_cast<UCHAR>(AclRevision);
    Acl->Sbz1 = 0;
    Acl->AclSize = static_cast<USHORT>(AclLength);
    Acl->AceCount = 0;
    Acl->Sbz2 = 0;
    return STATUS_SUCCESS;
}

BOOLEAN RtlValidAcl(PACL Acl) {
    return ValidAcl(Acl);
}

NTSTATUS RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid) {
    return AddAce(Acl, AceRevision, ACCESS_ALLOWED_ACE_TYPE, AccessMask, Sid);
}

NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision) {
    if (Revision != SECURITY_DESCRIPTOR_REVISION)
        return STATUS_UNKNOWN_REVISION;
    std::memset(SecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR *>(SecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent,
                                      PACL Dacl, BOOLEAN DaclDefaulted) {
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION)
        return STATUS_UNKNOWN_REVISION;
    if (sd->Control & SE_SELF_RELATIVE)
        return STATUS_INVALID_SECURITY_DESCR;
    // Present with no list is a null DACL, which grants everyone everything.
    USHORT control = sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    if (DaclPresent)
        control |= SE_DACL_PRESENT | (DaclDefaulted ? SE_DACL_DEFAULTED : 0);
    sd->Control = control;
    sd->Dacl = DaclPresent ? Dacl : nullptr;
    return STATUS_SUCCESS;
}

BOOLEAN RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    return ValidDescriptor(SecurityDescriptor);
}

} // extern "C"
