// Opens kernel code makes by name (ZwOpenFile, ZwCreateFile), the previous mode a driver reads,
// and the walks of a device stack a driver makes from what it opened.
#include "iodev_fixture.h"
#include "status.h"

#include <windows.h>
#include <wdmsec.h>

namespace {

using KernelOpenTest = IoDeviceTest;

using Majors = std::vector<UCHAR>;

NTSTATUS OpenByName(const wchar_t *name, ULONG attributes, HANDLE *handle,
                    ACCESS_MASK access = FILE_READ_DATA | FILE_WRITE_DATA) {
    UNICODE_STRING text = Counted(name);
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, attributes, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = ZwOpenFile(handle, access, &object, &iosb, 0, FILE_NON_DIRECTORY_FILE);
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(iosb.Information, ULONG_PTR{FILE_OPENED});
    }
    return status;
}

// Windows: ZwOpenFile gives kernel code a handle to the file object of its open; the file
// object leads to the stack it reached: IoGetRelatedDeviceObject to its top, the attachment
// base to the named device at its bottom, IoGetLowerDeviceObject one step down.
TEST_F(KernelOpenTest, ZwOpenFileLeadsToTheWholeStack) {
    RequestLog pdoLog, topLog;
    TestDriver bus(u"KoBus"), function(u"KoFunction"), filter(u"KoFilter");
    PDEVICE_OBJECT pdo = bus.AddDevice(Recording(pdoLog), nullptr, L"\\Device\\KoPort");
    PDEVICE_OBJECT fdo = function.AddDevice(PassDown(), pdo);
    PDEVICE_OBJECT top = filter.AddDevice(Recording(topLog), fdo);

    HANDLE handle = nullptr;
    ASSERT_STATUS(OpenByName(L"\\Device\\KoPort", OBJ_KERNEL_HANDLE, &handle), STATUS_SUCCESS);
    EXPECT_NE(reinterpret_cast<ULONG_PTR>(handle) >> 63, 0u) << "a kernel handle";
    PVOID object = nullptr;
    ASSERT_STATUS(ObReferenceObjectByHandle(handle, FILE_READ_DATA, *IoFileObjectType, KernelMode,
                                            &object, nullptr),
                  STATUS_SUCCESS);
    auto file = static_cast<PFILE_OBJECT>(object);
    EXPECT_EQ(file->DeviceObject, pdo);
    EXPECT_EQ(IoGetRelatedDeviceObject(file), top);

    PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(top);
    EXPECT_EQ(base, pdo);
    ObDereferenceObject(base);
    PDEVICE_OBJECT below = IoGetLowerDeviceObject(top);
    EXPECT_EQ(below, fdo);
    ObDereferenceObject(below);
    EXPECT_EQ(IoGetLowerDeviceObject(pdo), nullptr);

    ASSERT_EQ(topLog.Majors(), Majors{IRP_MJ_CREATE});
    EXPECT_EQ(topLog.Entries[0].Mode, KernelMode);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(topLog.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    ObDereferenceObject(file);
    EXPECT_EQ(topLog.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_TRUE(pdoLog.Majors().empty());
}

// Windows: kernel opens skip the access check unless OBJ_FORCE_ACCESS_CHECK asks for the
// caller's token to be checked against the device's security.
TEST_F(KernelOpenTest, ZwOpenFileChecksAccessOnlyWhenForced) {
    LoggingDriver driver(u"KoSecure");
    ASSERT_STATUS(driver.Add(L"\\Device\\KoSecured", nullptr, nullptr, &SDDL_DEVOBJ_SYS_ALL),
                  STATUS_SUCCESS);
    winsim::SetProgramUser(winsim::UserKind::StandardUser);
    struct Case {
        ULONG Attributes;
        NTSTATUS Expected;
    } cases[] = {
        {OBJ_KERNEL_HANDLE, STATUS_SUCCESS},
        {OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK, STATUS_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        HANDLE handle = nullptr;
        EXPECT_STATUS(OpenByName(L"\\Device\\KoSecured", c.Attributes, &handle), c.Expected);
        if (handle != nullptr) {
            EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
        }
    }
    HANDLE handle = nullptr;
    EXPECT_STATUS(OpenByName(L"\\Device\\KoMissing", OBJ_KERNEL_HANDLE, &handle),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
}

// Windows: ObReferenceObjectByHandle with UserMode treats the handle as a program's: a kernel
// handle is invalid and the access asked for must have been granted; KernelMode checks neither.
TEST_F(KernelOpenTest, ObReferenceObjectByHandleChecksWhatItsAccessModeSays) {
    LoggingDriver driver(u"KoAccess");
    ASSERT_STATUS(driver.Add(L"\\Device\\KoAccess", nullptr), STATUS_SUCCESS);
    HANDLE kernel = nullptr, program = nullptr;
    ASSERT_STATUS(OpenByName(L"\\Device\\KoAccess", OBJ_KERNEL_HANDLE, &kernel, FILE_READ_DATA),
                  STATUS_SUCCESS);
    ASSERT_STATUS(OpenHandle(u"\\Device\\KoAccess", &program, GENERIC_READ), STATUS_SUCCESS);
    struct Case {
        HANDLE Handle;
        KPROCESSOR_MODE Mode;
        NTSTATUS Expected;
    } cases[] = {
        {kernel, KernelMode, STATUS_SUCCESS},
        {kernel, UserMode, STATUS_INVALID_HANDLE},
        {program, KernelMode, STATUS_SUCCESS},
        {program, UserMode, STATUS_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        PVOID object = nullptr;
        EXPECT_STATUS(ObReferenceObjectByHandle(c.Handle, FILE_WRITE_DATA, *IoFileObjectType,
                                                c.Mode, &object, nullptr),
                      c.Expected)
            << (c.Handle == kernel ? "kernel handle, " : "program handle, ") << int(c.Mode);
        if (object != nullptr)
            ObDereferenceObject(object);
    }
    EXPECT_STATUS(ZwClose(kernel), STATUS_SUCCESS);
    EXPECT_STATUS(ZwClose(program), STATUS_SUCCESS);
}

// Windows: ExGetPreviousMode is UserMode while a driver serves a program's request, and
// KernelMode inside a Zw call the driver makes meanwhile and in the kernel's own threads.
TEST_F(KernelOpenTest, PreviousModeIsTheModeOfTheCallThatCameIn) {
    std::vector<KPROCESSOR_MODE> outerModes, innerModes;
    TestDriver driver(u"KoModes");
    driver.AddDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            innerModes.push_back(ExGetPreviousMode());
            return CompleteWith(STATUS_SUCCESS)(nullptr, irp);
        },
        nullptr, L"\\Device\\KoInner");
    driver.AddDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            outerModes.push_back(ExGetPreviousMode());
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
                HANDLE inner = nullptr;
                EXPECT_STATUS(OpenByName(L"\\Device\\KoInner", OBJ_KERNEL_HANDLE, &inner),
                              STATUS_SUCCESS);
                if (inner != nullptr)
                    ZwClose(inner);
            }
            return CompleteWith(STATUS_SUCCESS)(nullptr, irp);
        },
        nullptr, L"\\Device\\KoOuter");
    UNICODE_STRING link = Counted(L"\\DosDevices\\KoOuter"), target = Counted(L"\\Device\\KoOuter");
    ASSERT_STATUS(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);

    HANDLE program =
        CreateFileW(L"\\\\.\\KoOuter", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(program, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(program);
    EXPECT_EQ(ExGetPreviousMode(), KernelMode);
    EXPECT_STATUS(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);

    EXPECT_EQ(outerModes, (std::vector<KPROCESSOR_MODE>{UserMode, UserMode, UserMode}))
        << "create, cleanup and close of the program's handle";
    EXPECT_EQ(innerModes, (std::vector<KPROCESSOR_MODE>{KernelMode, KernelMode, KernelMode}));
}

} // namespace
