// Programs' security records and checks: SIDs, ACLs and absolute security descriptors built
// call by call, membership of a token, and the access check, which is the reference monitor's.
#include <user/contract/tokens.h>
#include "win32.h"

#include <cstdlib>
#include <cstring>

using winsim::user::Fail;
using winsim::user::TokenObject;

namespace {

constexpr ULONG kSidHeader = FIELD_OFFSET(SID, SubAuthority);

using winsim::se::PartsOf;
using winsim::se::ValidDescriptor;
using winsim::se::ValidSid;
using Parts = winsim::se::DescriptorParts;

// The run-time library's entry, with its status as the program's error.
BOOL AddAce(PACL acl, DWORD revision, UCHAR type, DWORD mask, PSID pSid) {
    switch (winsim::se::AddAce(acl, revision, type, mask, pSid)) {
        case STATUS_SUCCESS:
            return TRUE;
        case STATUS_INVALID_ACL:
            return Fail(ERROR_INVALID_ACL);
        case STATUS_INVALID_SID:
            return Fail(ERROR_INVALID_SID);
        case STATUS_REVISION_MISMATCH:
            return Fail(ERROR_REVISION_MISMATCH);
        default:
            return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    }
}

// The descriptor a Set call may change: absolute, of the known revision.
SECURITY_DESCRIPTOR *Settable(PSECURITY_DESCRIPTOR descriptor, DWORD *error) {
    // The null test comes first because the others read the descriptor. A self-relative one is
    // refused since it holds offsets where the Set calls store pointers.
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(descriptor);
    *error = sd == nullptr                                  ? ERROR_INVALID_PARAMETER
             : sd->Revision != SECURITY_DESCRIPTOR_REVISION ? ERROR_UNKNOWN_REVISION
             : (sd->Control & SE_SELF_RELATIVE)             ? ERROR_INVALID_SECURITY_DESCR
                                                            : ERROR_SUCCESS;
    return *error == ERROR_SUCCESS ? sd : nullptr;
}

void SetFlag(SECURITY_DESCRIPTOR *sd, SECURITY_DESCRIPTOR_CONTROL flag, bool on) {
    sd->Control =
        static_cast<SECURITY_DESCRIPTOR_CONTROL>(on ? sd->Control | flag : sd->Control & ~flag);
}

// The token to check with: an impersonation token of at least identification level, whose
// handle may query it. Null with the error recorded otherwise.
TokenObject *ImpersonationToken(HANDLE handle) {
    // The reference taken here passes to the caller on success, who must release it.
    TokenObject *token = winsim::user::ReferenceToken(handle, TOKEN_QUERY);
    if (token == nullptr)
        return nullptr;
    // The type is tested before the level, so a primary token is reported as not being an
    // impersonation token, whatever its level.
    DWORD error = token->Type != TokenImpersonation       ? ERROR_NO_IMPERSONATION_TOKEN
                  : token->Level < SecurityIdentification ? ERROR_BAD_IMPERSONATION_LEVEL
                                                          : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        // A refused token is not handed out, so its reference has to be dropped here.
        ObfDereferenceObject(token);
        Fail(error);
        return nullptr;
    }
    return token;
}

// Copies under the lock, so that a check works on one consistent state and the token object can be
// released before the check runs.
winsim::se::Token CopyOf(TokenObject *token) {
    std::lock_guard guard(token->Lock);
    return token->Token;
}

} // namespace

extern "C" {

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                     BYTE nSubAuthorityCount, DWORD nSubAuthority0,
                                     DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4,
                                     DWORD nSubAuthority5, DWORD nSubAuthority6,
                                     DWORD nSubAuthority7, PSID *pSid) {
    // The result is nulled before the remaining checks, so a failed call leaves no stale pointer
    // for FreeSid.
    if (pSid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *pSid = nullptr;
    // Eight is the number of subauthority parameters, fewer than a SID may hold.
    if (pIdentifierAuthority == nullptr || nSubAuthorityCount > 8)
        return Fail(ERROR_INVALID_PARAMETER);
    const DWORD rids[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                           nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    // Sized for the actual count: two subauthorities need 8 + 2 * 4 = 16 bytes. Arguments beyond
    // the count are ignored, and a count of zero gives just the fixed part.
    auto *sid = static_cast<SID *>(std::malloc(kSidHeader + nSubAuthorityCount * sizeof(ULONG)));
    if (sid == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = nSubAuthorityCount;
    sid->IdentifierAuthority = *pIdentifierAuthority;
    std::memcpy(sid->SubAuthority, rids, nSubAuthorityCount * sizeof(ULONG));
    *pSid = sid;
    return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid) {
    // Pairs with the malloc in AllocateAndInitializeSid; a SID from elsewhere must not be passed.
    // Null is accepted, as free accepts it.
    std::free(pSid);
    return nullptr;
}

BOOL WINAPI IsValidSid(PSID pSid) {
    if (ValidSid(pSid))
        return TRUE;
    return Fail(ERROR_INVALID_SID);
}

DWORD WINAPI GetLengthSid(PSID pSid) {
    // An invalid SID gives 0, and the last error is not set here.
    return ValidSid(pSid) ? winsim::se::SidLength(static_cast<const SID *>(pSid)) : 0;
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
    if (!ValidSid(pSid1) || !ValidSid(pSid2))
        return Fail(ERROR_INVALID_SID);
    // FALSE can mean unequal or invalid; clearing the last error lets the caller tell them apart.
    SetLastError(ERROR_SUCCESS);
    return winsim::se::EqualSid(static_cast<const SID *>(pSid1), static_cast<const SID *>(pSid2))
               ? TRUE
               : FALSE;
}

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    // AclSize has 16 bits, so a longer length would be cut: 0x10008 would be stored as 8.
    if (pAcl == nullptr || dwAclRevision < ACL_REVISION || dwAclRevision > ACL_REVISION_DS ||
        nAclLength > 0xFFFF)
        return Fail(ERROR_INVALID_PARAMETER);
    if (nAclLength < sizeof(ACL))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    pAcl->AclRevision = static_cast<UCHAR>(dwAclRevision);
    pAcl->Sbz1 = 0;
    pAcl->AclSize = static_cast<USHORT>(nAclLength);
    // Only the header is written. The bytes after it keep their old contents, which do not matter
    // while the count is zero.
    pAcl->AceCount = 0;
    pAcl->Sbz2 = 0;
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AccessMask, pSid);
}

BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, AccessMask, pSid);
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         DWORD dwRevision) {
    if (pSecurityDescriptor == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION)
        return Fail(ERROR_UNKNOWN_REVISION);
    // A zero Control means absolute form with no ACL present, and null owner and group. The Set
    // calls check the revision written next, so this call has to come before them.
    std::memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor)->Revision =
        SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                      PACL pDacl, BOOL bDaclDefaulted) {
    DWORD error;
    SECURITY_DESCRIPTOR *sd = Settable(pSecurityDescriptor, &error);
    if (sd == nullptr)
        return Fail(error);
    // Present with no ACL is a null DACL: everyone may do everything.
    SetFlag(sd, SE_DACL_PRESENT, bDaclPresent);
    // The defaulted flag is cleared when no DACL is present, even if the caller passed it.
    SetFlag(sd, SE_DACL_DEFAULTED, bDaclPresent && bDaclDefaulted);
    // The pointer is stored, not the ACL's contents, so the ACL must outlive the descriptor. It is
    // not checked here but in ValidDescriptor.
    sd->Dacl = bDaclPresent ? pDacl : nullptr;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner,
                                       BOOL bOwnerDefaulted) {
    DWORD error;
    SECURITY_DESCRIPTOR *sd = Settable(pSecurityDescriptor, &error);
    if (sd == nullptr)
        return Fail(error);
    // The SID is kept by address and must stay alive as long as the descriptor is used. A null
    // removes the owner; there is no separate present flag.
    sd->Owner = pOwner;
    SetFlag(sd, SE_OWNER_DEFAULTED, bOwnerDefaulted);
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pGroup,
                                       BOOL bGroupDefaulted) {
    DWORD error;
    SECURITY_DESCRIPTOR *sd = Settable(pSecurityDescriptor, &error);
    if (sd == nullptr)
        return Fail(error);
    // Kept by address like the owner. AccessCheck refuses a descriptor without a group, although
    // IsValidSecurityDescriptor accepts one.
    sd->Group = pGroup;
    SetFlag(sd, SE_GROUP_DEFAULTED, bGroupDefaulted);
    return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    if (ValidDescriptor(pSecurityDescriptor))
        return TRUE;
    return Fail(ERROR_INVALID_SECURITY_DESCR);
}

BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
    // The answer is set to FALSE before the other checks, so a caller that overlooks a failure
    // reads it as not a member.
    if (IsMember == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *IsMember = FALSE;
    if (!ValidSid(SidToCheck))
        return Fail(ERROR_INVALID_SID);
    // No handle: the caller's own token. No thread impersonates, so it is the process's.
    TokenObject *token = TokenHandle == nullptr ? winsim::user::ReferenceProcessToken()
                                                : ImpersonationToken(TokenHandle);
    // ImpersonationToken has already recorded its error, so none is set here.
    if (token == nullptr)
        return FALSE;
    winsim::se::Token copy = CopyOf(token);
    ObfDereferenceObject(token);
    *IsMember = winsim::user::TokenHasEnabledSid(copy, static_cast<const SID *>(SidToCheck));
    // A FALSE in *IsMember is an answer, not a failure, so the call still succeeds with a cleared
    // error.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI AccessCheck(PSECURITY_DESCRIPTOR pSecurityDescriptor, HANDLE ClientToken,
                        DWORD DesiredAccess, PGENERIC_MAPPING GenericMapping,
                        PPRIVILEGE_SET PrivilegeSet, LPDWORD PrivilegeSetLength,
                        LPDWORD GrantedAccess, LPBOOL AccessStatus) {
    // GrantedAccess and AccessStatus are written only at the end, so they hold nothing new when
    // the call itself returns FALSE.
    if (GenericMapping == nullptr || PrivilegeSetLength == nullptr || GrantedAccess == nullptr ||
        AccessStatus == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    TokenObject *token = ImpersonationToken(ClientToken);
    if (token == nullptr)
        return FALSE;
    winsim::se::Token copy = CopyOf(token);
    // Released right after copying, so the many returns below need no cleanup.
    ObfDereferenceObject(token);
    // The caller maps generic rights before it asks.
    if (DesiredAccess & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL))
        return Fail(ERROR_GENERIC_NOT_MAPPED);
    if (!ValidDescriptor(pSecurityDescriptor))
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    // ValidDescriptor lets a missing owner or group pass, but a check needs both.
    Parts parts = PartsOf(pSecurityDescriptor);
    if (parts.Owner == nullptr || parts.Group == nullptr)
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    // No privilege is used to grant access; the set says so, and needs room for its header.
    if (*PrivilegeSetLength < sizeof(PRIVILEGE_SET)) {
        *PrivilegeSetLength = sizeof(PRIVILEGE_SET);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // Tested after the length, so a caller may pass null with length 0 to learn the size needed.
    if (PrivilegeSet == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    PrivilegeSet->PrivilegeCount = 0;
    PrivilegeSet->Control = 0;

    // The owner may always read and change the DACL; the DACL decides the rest.
    bool maximum = (DesiredAccess & MAXIMUM_ALLOWED) != 0;
    // These rights apply only if the owner's SID is enabled in the token.
    ACCESS_MASK ownerRights =
        winsim::user::TokenHasEnabledSid(copy, parts.Owner) ? READ_CONTROL | WRITE_DAC : 0;
    // Splits the request into what ownership answers and what is left for the DACL. An owner
    // asking for READ_CONTROL | 1 has own = READ_CONTROL and ask = 1. For the maximum, own takes
    // both owner rights and MAXIMUM_ALLOWED stays in ask.
    ACCESS_MASK own = ownerRights & (maximum ? ownerRights : DesiredAccess);
    ACCESS_MASK ask = DesiredAccess & ~own;
    const winsim::se::GenericMapping mapping = {
        GenericMapping->GenericRead, GenericMapping->GenericWrite, GenericMapping->GenericExecute,
        GenericMapping->GenericAll};
    ACCESS_MASK granted = 0;
    bool allowed;
    // Ownership has covered the whole request, so the DACL is not consulted. A request for no
    // rights at all also arrives here, with own zero, and is denied.
    if (ask == 0) {
        allowed = own != 0;
    } else {
        allowed =
            NT_SUCCESS(winsim::se::AccessCheck(pSecurityDescriptor, &copy, ask, mapping, &granted));
        // Asking for the maximum, an owner the DACL grants nothing still has the owner's rights.
        if (!allowed && ask == MAXIMUM_ALLOWED && own != 0) {
            // This applies when MAXIMUM_ALLOWED is all that is left. With a further right, as in
            // MAXIMUM_ALLOWED | 1, the refusal stands because that right was asked for by name.
            allowed = true;
            // Whatever the refused check left here must not be mixed into the owner's rights
            // below.
            granted = 0;
        }
    }
    *GrantedAccess = allowed ? granted | own : 0;
    *AccessStatus = allowed ? TRUE : FALSE;
    // A denial is a completed check: the call returns TRUE, and AccessStatus and the last error
    // carry the refusal.
    SetLastError(allowed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    return TRUE;
}

} // extern "C"
