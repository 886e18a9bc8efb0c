// The access check: a token's user and groups against a security descriptor's DACL.
#include <kernel/contract/token.h>

namespace winsim::se {

// Decides which rights a token gets from a security descriptor. AccessCheck turns the generic
// rights of the request, and of each entry that applies, into specific ones, so that both can be
// compared bit by bit. DaclOf finds the list in either form of descriptor, and Matches tells
// whether an entry concerns the token. A denial is an ordinary status, but a descriptor or list
// that is malformed stops the machine.
const GenericMapping kFileGenericMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                            FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};

constexpr ACCESS_MASK kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// With the file mapping, GENERIC_READ becomes the bits of FILE_GENERIC_READ. The generic bits
// themselves are cleared at the end, since they would match nothing in a mapped mask.
ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GenericMapping &mapping) {
    if (mask & GENERIC_READ)
        mask |= mapping.Read;
    if (mask & GENERIC_WRITE)
        mask |= mapping.Write;
    if (mask & GENERIC_EXECUTE)
        mask |= mapping.Execute;
    if (mask & GENERIC_ALL)
        mask |= mapping.All;
    return mask & ~kGenericRights;
}

namespace {

constexpr ULONG kSidOffset = FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart);
// Size of the fixed part of a SID, ahead of its sub-authorities.
constexpr ULONG kSidHeader = FIELD_OFFSET(SID, SubAuthority);


[[noreturn]] void Malformed(const char *what, PVOID descriptor) {
    BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, what, 0x1100,
             reinterpret_cast<ULONG_PTR>(descriptor));
}

// The DACL in either form of descriptor; null when there is none or it is a null DACL.
const ACL *DaclOf(PVOID descriptor) {
    // Both forms keep Revision and Control at the same offsets, so this view can read them before
    // the form is known.
    auto *relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(descriptor);
    if (relative->Revision != SECURITY_DESCRIPTOR_REVISION)
        Malformed("access check on a security descriptor of an unknown revision", descriptor);
    if (!(relative->Control & SE_DACL_PRESENT))
        return nullptr;
    // Here Dacl is an offset from the start of the descriptor, and 0 stands for a null DACL.
    if (relative->Control & SE_SELF_RELATIVE)
        return relative->Dacl ? reinterpret_cast<const ACL *>(
                                    static_cast<const UCHAR *>(descriptor) + relative->Dacl)
                              : nullptr;
    return static_cast<const SECURITY_DESCRIPTOR *>(descriptor)->Dacl;
}

// Allow entries match the user and enabled groups; deny entries also match deny-only groups.
bool Matches(const Token *token, const SID *sid, bool deny) {
    if (EqualSid(AsSid(token->User), sid))
        return true;
    // A deny-only group can thus take rights away but not give them, and a group with neither
    // attribute is ignored.
    ULONG usable = deny ? SE_GROUP_ENABLED | SE_GROUP_USE_FOR_DENY_ONLY : SE_GROUP_ENABLED;
    for (const TokenGroup &g : token->Groups)
        if ((g.Attributes & usable) && EqualSid(AsSid(g.Sid), sid))
            return true;
    return false;
}

} // namespace

NTSTATUS AccessCheck(PVOID descriptor, const Token *token, ACCESS_MASK desired,
                     const GenericMapping &mapping, ACCESS_MASK *granted) {
    // MAXIMUM_ALLOWED is not a right but a request for all that can be had, so it is taken out
    // before mapping.
    bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    ACCESS_MASK wanted = MapGeneric(desired & ~MAXIMUM_ALLOWED, mapping);
    *granted = 0;
    if (wanted == 0 && !maximum)
        return STATUS_ACCESS_DENIED;
    const ACL *dacl = descriptor ? DaclOf(descriptor) : nullptr;
    // No DACL means no restriction, and the request is granted in full. A DACL with no entries is
    // the opposite: it grants nothing.
    if (dacl == nullptr) {
        *granted = maximum ? wanted | mapping.All : wanted;
        return STATUS_SUCCESS;
    }
    if (dacl->AclRevision < ACL_REVISION || dacl->AclSize < sizeof(ACL))
        Malformed("access check on a malformed ACL", descriptor);

    // Entries are taken in their order: bits granted before a deny entry stay granted, bits
    // denied before an allow entry stay denied.
    ACCESS_MASK allowed = 0, denied = 0;
    const UCHAR *at = reinterpret_cast<const UCHAR *>(dacl + 1);
    const UCHAR *end = reinterpret_cast<const UCHAR *>(dacl) + dacl->AclSize;
    for (USHORT i = 0; i < dacl->AceCount; ++i) {
        auto *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(at);
        // The header must lie within the list before its AceSize may be read, hence the order of
        // the tests.
        if (at + sizeof(ACE_HEADER) > end || ace->Header.AceSize < sizeof(ACE_HEADER) ||
            at + ace->Header.AceSize > end)
            Malformed("access check on an ACL whose entries overrun it", descriptor);
        // Advanced before the tests that skip an entry, so that a skipped one is still passed
        // over.
        at += ace->Header.AceSize;
        UCHAR type = ace->Header.AceType;
        if ((type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) ||
            (ace->Header.AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto *sid = reinterpret_cast<const SID *>(&ace->SidStart);
        // The first test ensures that the fixed part of the SID is inside the entry before
        // SidLength looks at it.
        if (ace->Header.AceSize < kSidOffset + kSidHeader ||
            ace->Header.AceSize < kSidOffset + SidLength(sid))
            Malformed("access check on an ACL entry too small for its SID", descriptor);
        bool deny = type == ACCESS_DENIED_ACE_TYPE;
        if (!Matches(token, sid, deny))
            continue;
        ACCESS_MASK mask = MapGeneric(ace->Mask, mapping);
        // An entry that allows read, followed by one that denies read and write, leaves read
        // allowed and only write denied.
        if (deny)
            denied |= mask & ~allowed;
        else
            allowed |= mask & ~denied;
        // A specific request can end as soon as its outcome is settled; a maximum request must see
        // the whole list.
        if (!maximum && (wanted & denied))
            return STATUS_ACCESS_DENIED;
        if (!maximum && (wanted & ~allowed) == 0)
            break;
    }
    // Rights named next to MAXIMUM_ALLOWED are still required: if one of them is missing, the
    // whole request fails.
    if ((wanted & ~allowed) != 0 || (maximum && allowed == 0))
        return STATUS_ACCESS_DENIED;
    *granted = maximum ? allowed : wanted;
    return STATUS_SUCCESS;
}

} // namespace winsim::se
