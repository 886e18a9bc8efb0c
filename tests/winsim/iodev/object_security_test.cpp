// The run-time library's security records built call by call, handles opened by pointer, and a
// device's security replaced through a handle: what secure device creation is made of.
#include "iodev_fixture.h"
#include "status.h"

#include <ntifs.h>

namespace {

using ObjectSecurityTest = IoDeviceTest;

// Room for the SIDs the tests use (at most two relative identifiers).
struct SidBuffer {
    alignas(ULONG) UCHAR Bytes[16];
    PSID Sid() { return Bytes; }
};

SidBuffer NtSid(std::initializer_list<ULONG> rids) {
    SidBuffer buffer;
    SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
    EXPECT_STATUS(RtlInitializeSid(buffer.Sid(), &nt, static_cast<UCHAR>(rids.size())),
                  STATUS_SUCCESS);
    ULONG i = 0;
    for (ULONG rid : rids)
        *RtlSubAuthoritySid(buffer.Sid(), i++) = rid;
    return buffer;
}

TEST_F(ObjectSecurityTest, SidRoutinesBuildTheBinaryFormAsWindowsDoes) {
    EXPECT_EQ(RtlLengthRequiredSid(0), 8u);
    EXPECT_EQ(RtlLengthRequiredSid(2), 16u);
    SidBuffer admins = NtSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    const UCHAR expected[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
    EXPECT_EQ(0, std::memcmp(admins.Bytes, expected, sizeof expected));
    EXPECT_TRUE(RtlValidSid(admins.Sid()));
    EXPECT_EQ(RtlLengthSid(admins.Sid()), 16u);
    // More than 15 relative identifiers is no SID.
    SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
    alignas(ULONG) UCHAR big[SECURITY_MAX_SID_SIZE + 4];
    EXPECT_STATUS(RtlInitializeSid(big, &nt, 16), STATUS_INVALID_PARAMETER);
}

TEST_F(ObjectSecurityTest, RtlCreateAclRefusesWhatWindowsRefuses) {
    alignas(ULONG) UCHAR buffer[64];
    auto *acl = reinterpret_cast<PACL>(buffer);
    const struct {
        ULONG Length, Revision;
        NTSTATUS Expected;
    } cases[] = {
        {sizeof(ACL), ACL_REVISION, STATUS_SUCCESS},
        {sizeof buffer, ACL_REVISION_DS, STATUS_SUCCESS},
        {sizeof(ACL) - 1, ACL_REVISION, STATUS_BUFFER_TOO_SMALL},
        {sizeof buffer, 1, STATUS_INVALID_PARAMETER},
        {sizeof buffer, ACL_REVISION_DS + 1, STATUS_INVALID_PARAMETER},
        {0x10000, ACL_REVISION, STATUS_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Length << " bytes, revision " << c.Revision);
        std::memset(buffer, 0xCC, sizeof buffer);
        ASSERT_STATUS(RtlCreateAcl(acl, c.Length, c.Revision), c.Expected);
        if (c.Expected == STATUS_SUCCESS) {
            EXPECT_EQ(acl->AclRevision, c.Revision);
            EXPECT_EQ(acl->AclSize, c.Length);
            EXPECT_EQ(acl->AceCount, 0);
            EXPECT_TRUE(RtlValidAcl(acl));
        }
    }
}

// Windows: each entry goes after the last, as long as the list's size has room for it; a bad
// list, SID or revision is refused with its own status.
TEST_F(ObjectSecurityTest, RtlAddAccessAllowedAceAppendsWhileTheListHasRoomAsWindowsDoes) {
    SidBuffer system = NtSid({SECURITY_LOCAL_SYSTEM_RID});
    SidBuffer admins = NtSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    constexpr ULONG kEntry = FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart);
    const ULONG size = sizeof(ACL) + kEntry + 12 + kEntry + 16;
    alignas(ULONG) UCHAR buffer[128] = {};
    auto *acl = reinterpret_cast<PACL>(buffer);
    ASSERT_STATUS(RtlCreateAcl(acl, size, ACL_REVISION), STATUS_SUCCESS);
    EXPECT_STATUS(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.Sid()),
                  STATUS_SUCCESS);
    EXPECT_STATUS(RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, admins.Sid()),
                  STATUS_SUCCESS);
    EXPECT_STATUS(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, system.Sid()),
                  STATUS_ALLOTTED_SPACE_EXCEEDED);
    ASSERT_EQ(acl->AceCount, 2);
    EXPECT_TRUE(RtlValidAcl(acl));
    auto *second = reinterpret_cast<ACCESS_ALLOWED_ACE *>(buffer + sizeof(ACL) + kEntry + 12);
    EXPECT_EQ(second->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(second->Header.AceSize, kEntry + 16);
    EXPECT_EQ(second->Mask, ACCESS_MASK{FILE_GENERIC_READ});
    EXPECT_EQ(0, std::memcmp(&second->SidStart, admins.Bytes, 16));

    SidBuffer bad = system;
    bad.Bytes[0] = 2; // an unknown SID revision
    EXPECT_STATUS(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, bad.Sid()),
                  STATUS_INVALID_SID);
    EXPECT_STATUS(RtlAddAccessAllowedAce(acl, 7, GENERIC_ALL, system.Sid()),
                  STATUS_REVISION_MISMATCH);
    acl->AclRevision = 0;
    EXPECT_STATUS(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.Sid()),
                  STATUS_INVALID_ACL);
}

// Windows: only an absolute descriptor of the known revision can be changed; a present DACL
// without a list is a null DACL.
TEST_F(ObjectSecurityTest, RtlSetDaclSecurityDescriptorChangesOnlyAnAbsoluteDescriptor) {
    SECURITY_DESCRIPTOR sd;
    EXPECT_STATUS(RtlCreateSecurityDescriptor(&sd, 2), STATUS_UNKNOWN_REVISION);
    ASSERT_STATUS(RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    EXPECT_EQ(sd.Control, 0);
    EXPECT_TRUE(RtlValidSecurityDescriptor(&sd));
    alignas(ULONG) UCHAR buffer[sizeof(ACL)];
    auto *acl = reinterpret_cast<PACL>(buffer);
    ASSERT_STATUS(RtlCreateAcl(acl, sizeof buffer, ACL_REVISION), STATUS_SUCCESS);
    ASSERT_STATUS(RtlSetDaclSecurityDescriptor(&sd, TRUE, acl, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(sd.Control, SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    EXPECT_EQ(sd.Dacl, acl);
    ASSERT_STATUS(RtlSetDaclSecurityDescriptor(&sd, FALSE, acl, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(sd.Control, 0);
    EXPECT_EQ(sd.Dacl, nullptr);

    sd.Control = SE_SELF_RELATIVE;
    EXPECT_STATUS(RtlSetDaclSecurityDescriptor(&sd, TRUE, acl, FALSE),
                  STATUS_INVALID_SECURITY_DESCR);
    sd.Revision = 2;
    EXPECT_STATUS(RtlSetDaclSecurityDescriptor(&sd, TRUE, acl, FALSE), STATUS_UNKNOWN_REVISION);
    EXPECT_FALSE(RtlValidSecurityDescriptor(&sd));
}

// Windows: KernelMode opens by pointer without an access check; UserMode checks the object's
// security for the caller; a type given must be the object's.
TEST_F(ObjectSecurityTest, ObOpenObjectByPointerChecksAccessOnlyForUserMode) {
    LoggingDriver driver(u"ObjSecure");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_STATUS(
        driver.Add(L"\\Device\\ObjSecured", nullptr, &device, &SDDL_DEVOBJ_SYS_ALL_ADM_ALL),
        STATUS_SUCCESS);
    winsim::SetProgramUser(winsim::UserKind::StandardUser);
    HANDLE handle = nullptr;
    ASSERT_STATUS(ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, GENERIC_READ, nullptr,
                                        KernelMode, &handle),
                  STATUS_SUCCESS);
    EXPECT_NE(reinterpret_cast<ULONG_PTR>(handle) & 0x80000000u, 0u) << "a kernel handle";
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION info;
    ASSERT_STATUS(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, &info),
                  STATUS_SUCCESS);
    EXPECT_EQ(object, device);
    EXPECT_EQ(info.GrantedAccess, ACCESS_MASK{FILE_GENERIC_READ});
    ObDereferenceObject(object);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);

    handle = nullptr;
    EXPECT_STATUS(ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, GENERIC_READ, nullptr,
                                        UserMode, &handle),
                  STATUS_ACCESS_DENIED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_STATUS(ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, GENERIC_READ,
                                        *IoFileObjectType, KernelMode, &handle),
                  STATUS_OBJECT_TYPE_MISMATCH);
    winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
    EXPECT_STATUS(ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, GENERIC_READ, nullptr,
                                        UserMode, &handle),
                  STATUS_SUCCESS);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
}

// Opens \Device\ObjPlain as a program of `user` would; returns the open's status.
NTSTATUS OpenAs(winsim::UserKind user) {
    winsim::SetProgramUser(user);
    HANDLE handle;
    NTSTATUS status = OpenHandle(u"\\Device\\ObjPlain", &handle, GENERIC_READ);
    if (NT_SUCCESS(status)) {
        EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    }
    winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
    return status;
}

// Windows: the parts the security information names are replaced, the others kept; opens
// after the call are checked against the new list.
TEST_F(ObjectSecurityTest, ZwSetSecurityObjectReplacesOnlyThePartsItNames) {
    LoggingDriver driver(u"ObjPlain");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_STATUS(driver.Add(L"\\Device\\ObjPlain", nullptr, &device), STATUS_SUCCESS);
    EXPECT_STATUS(OpenAs(winsim::UserKind::StandardUser), STATUS_SUCCESS);

    SidBuffer system = NtSid({SECURITY_LOCAL_SYSTEM_RID});
    SidBuffer admins = NtSid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    alignas(ULONG) UCHAR buffer[64];
    auto *acl = reinterpret_cast<PACL>(buffer);
    ASSERT_STATUS(RtlCreateAcl(acl, sizeof buffer, ACL_REVISION), STATUS_SUCCESS);
    ASSERT_STATUS(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.Sid()),
                  STATUS_SUCCESS);
    ASSERT_STATUS(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins.Sid()),
                  STATUS_SUCCESS);
    SECURITY_DESCRIPTOR sd;
    ASSERT_STATUS(RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    ASSERT_STATUS(RtlSetDaclSecurityDescriptor(&sd, TRUE, acl, FALSE), STATUS_SUCCESS);

    HANDLE handle;
    ASSERT_STATUS(ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, WRITE_DAC, nullptr,
                                        KernelMode, &handle),
                  STATUS_SUCCESS);
    ASSERT_STATUS(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &sd), STATUS_SUCCESS);
    // The list lives on in the device: the caller's copy may go.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_STATUS(OpenAs(winsim::UserKind::StandardUser), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(OpenAs(winsim::UserKind::AdministratorElevated), STATUS_SUCCESS);

    // An owner alone leaves the list as it was.
    SECURITY_DESCRIPTOR owner;
    ASSERT_STATUS(RtlCreateSecurityDescriptor(&owner, SECURITY_DESCRIPTOR_REVISION),
                  STATUS_SUCCESS);
    owner.Owner = admins.Sid();
    EXPECT_STATUS(ZwSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, &owner), STATUS_SUCCESS);
    EXPECT_STATUS(OpenAs(winsim::UserKind::StandardUser), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(OpenAs(winsim::UserKind::AdministratorElevated), STATUS_SUCCESS);

    owner.Revision = 2;
    EXPECT_STATUS(ZwSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, &owner),
                  STATUS_INVALID_SECURITY_DESCR);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    // A closed handle is reported before a bad descriptor.
    EXPECT_STATUS(ZwSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, &owner),
                  STATUS_INVALID_HANDLE);
}

} // namespace
