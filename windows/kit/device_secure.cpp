// Secure device creation, linked into the driver as the kit's static library is: the device is
// created, then the discretionary access list of the SDDL string is applied to it through the
// kernel's own security routines. The string's form is the one device INFs and drivers use: a
// "D:" list, optionally protected, of allow entries without flags, whose rights are generic or
// file rights or a number and whose trustees are the well-known two-letter accounts. Anything
// else is refused rather than applied in part. The class key's security override is not read.
#include <ntifs.h>
#include <wdmsec.h>

namespace {

constexpr ULONG KitPoolTag = 'tiKK';

struct WellKnownSid {
    WCHAR Name[3];
    UCHAR Authority;
    UCHAR Count;
    ULONG SubAuthority[2];
};

constexpr WellKnownSid WellKnownSids[] = {
    {L"SY", 5, 1, {SECURITY_LOCAL_SYSTEM_RID, 0}},
    {L"BA", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}},
    {L"BU", 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}},
    {L"AU", 5, 1, {SECURITY_AUTHENTICATED_USER_RID, 0}},
    {L"LS", 5, 1, {SECURITY_LOCAL_SERVICE_RID, 0}},
    {L"NS", 5, 1, {SECURITY_NETWORK_SERVICE_RID, 0}},
    {L"RC", 5, 1, {SECURITY_RESTRICTED_CODE_RID, 0}},
    {L"WD", 1, 1, {SECURITY_WORLD_RID, 0}},
};

struct RightCode {
    WCHAR Name[3];
    ACCESS_MASK Mask;
};

constexpr RightCode RightCodes[] = {
    {L"GA", GENERIC_ALL},        {L"GR", GENERIC_READ},         {L"GW", GENERIC_WRITE},
    {L"GX", GENERIC_EXECUTE},    {L"FA", FILE_ALL_ACCESS},      {L"FR", FILE_GENERIC_READ},
    {L"FW", FILE_GENERIC_WRITE}, {L"FX", FILE_GENERIC_EXECUTE},
};

constexpr ULONG MaxAces = 16;

// A cursor over the counted string.
struct Cursor {
    PCWSTR Text;
    ULONG Left;

    BOOLEAN Take(WCHAR c) {
        if (Left == 0 || *Text != c)
            return FALSE;
        ++Text;
        --Left;
        return TRUE;
    }
    BOOLEAN TakeCode(PCWSTR code) {
        if (Left < 2 || Text[0] != code[0] || Text[1] != code[1])
            return FALSE;
        Text += 2;
        Left -= 2;
        return TRUE;
    }
};

BOOLEAN HexDigit(WCHAR c, ULONG *value) {
    if (c >= L'0' && c <= L'9')
        *value = c - L'0';
    else if (c >= L'a' && c <= L'f')
        *value = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
        *value = c - L'A' + 10;
    else
        return FALSE;
    return TRUE;
}

BOOLEAN ParseRights(Cursor &cursor, ACCESS_MASK *mask) {
    *mask = 0;
    if (cursor.TakeCode(L"0x") || cursor.TakeCode(L"0X")) {
        ULONG digits = 0, digit;
        while (cursor.Left > 0 && HexDigit(*cursor.Text, &digit)) {
            *mask = (*mask << 4) | digit;
            cursor.Take(*cursor.Text);
            if (++digits > 8)
                return FALSE;
        }
        return digits > 0;
    }
    BOOLEAN any = FALSE;
    for (BOOLEAN found = TRUE; found;) {
        found = FALSE;
        for (const RightCode &code : RightCodes) {
            if (cursor.TakeCode(code.Name)) {
                *mask |= code.Mask;
                found = any = TRUE;
                break;
            }
        }
    }
    return any;
}

const WellKnownSid *ParseSid(Cursor &cursor) {
    for (const WellKnownSid &sid : WellKnownSids) {
        if (cursor.TakeCode(sid.Name))
            return &sid;
    }
    return NULL;
}

struct Ace {
    ACCESS_MASK Mask;
    const WellKnownSid *Sid;
};

// "(A;;rights;;;sid)"
BOOLEAN ParseAce(Cursor &cursor, Ace *ace) {
    if (!cursor.Take(L'(') || !cursor.Take(L'A') || !cursor.Take(L';') || !cursor.Take(L';'))
        return FALSE;
    if (!ParseRights(cursor, &ace->Mask))
        return FALSE;
    if (!cursor.Take(L';') || !cursor.Take(L';') || !cursor.Take(L';'))
        return FALSE;
    ace->Sid = ParseSid(cursor);
    return ace->Sid != NULL && cursor.Take(L')');
}

NTSTATUS ParseSddl(PCUNICODE_STRING sddl, Ace *aces, ULONG *count) {
    Cursor cursor{sddl->Buffer, static_cast<ULONG>(sddl->Length / sizeof(WCHAR))};
    if (!cursor.Take(L'D') || !cursor.Take(L':'))
        return STATUS_INVALID_PARAMETER;
    // Device objects inherit nothing, so a protected list is the same list.
    cursor.Take(L'P');
    *count = 0;
    while (cursor.Left > 0) {
        if (*count == MaxAces || !ParseAce(cursor, &aces[*count]))
            return STATUS_INVALID_PARAMETER;
        ++*count;
    }
    return STATUS_SUCCESS;
}

VOID InitSid(PSID sid, const WellKnownSid &known) {
    SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, known.Authority}};
    RtlInitializeSid(sid, &authority, known.Count);
    for (UCHAR i = 0; i < known.Count; ++i)
        *RtlSubAuthoritySid(sid, i) = known.SubAuthority[i];
}

// Builds the access list in one pool block and sets it on the device through a kernel handle.
NTSTATUS ApplyDacl(PDEVICE_OBJECT device, const Ace *aces, ULONG count) {
    ULONG aclSize = sizeof(ACL);
    for (ULONG i = 0; i < count; ++i)
        aclSize += sizeof(ACCESS_ALLOWED_ACE) + RtlLengthRequiredSid(aces[i].Sid->Count);
    ULONG sidSpace = RtlLengthRequiredSid(2);
    auto *block =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, aclSize + sidSpace, KitPoolTag));
    if (block == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto acl = reinterpret_cast<PACL>(block);
    auto sid = static_cast<PSID>(block + aclSize);
    NTSTATUS status = RtlCreateAcl(acl, aclSize, ACL_REVISION);
    for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
        InitSid(sid, *aces[i].Sid);
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, aces[i].Mask, sid);
    }
    SECURITY_DESCRIPTOR descriptor;
    if (NT_SUCCESS(status))
        status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status))
        status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE);
    HANDLE handle = NULL;
    if (NT_SUCCESS(status))
        status = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode,
                                       &handle);
    if (NT_SUCCESS(status)) {
        status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
        ZwClose(handle);
    }
    ExFreePoolWithTag(block, KitPoolTag);
    return status;
}

} // namespace

extern "C" NTSTATUS WdmlibIoCreateDeviceSecure(
    PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
    DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
    PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid, PDEVICE_OBJECT *DeviceObject) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DeviceClassGuid);
    Ace aces[MaxAces];
    ULONG count;
    if (DefaultSDDLString == NULL || DefaultSDDLString->Buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ParseSddl(DefaultSDDLString, aces, &count);
    if (!NT_SUCCESS(status))
        return status;
    status = IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                            DeviceCharacteristics, Exclusive, DeviceObject);
    if (!NT_SUCCESS(status))
        return status;
    status = ApplyDacl(*DeviceObject, aces, count);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(*DeviceObject);
        *DeviceObject = NULL;
    }
    return status;
}
