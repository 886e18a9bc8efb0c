// The namespace opens go through: DOS device names and their aliases, symbolic links, case, and
// the name below a device that its driver receives.
#include "iodev_fixture.h"
#include "status.h"

namespace {

using NamespaceTest = IoDeviceTest;

class LinkedDevice {
public:
    LinkedDevice() : driver_(u"NsDriver") {
        device_ = driver_.AddDevice(Recording(log_), nullptr, L"\\Device\\NsSerial");
        UNICODE_STRING link = Counted(L"\\DosDevices\\NSCOM7"),
                       target = Counted(L"\\Device\\NsSerial");
        EXPECT_STATUS(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    }
    // The result of the delete is not checked, because LinksAreCreatedAndDeletedOnce removes this
    // link itself and the name is then already gone.
    ~LinkedDevice() {
        UNICODE_STRING link = Counted(L"\\??\\NSCOM7");
        IoDeleteSymbolicLink(&link);
    }
    PDEVICE_OBJECT Device() const { return device_; }
    RequestLog &Log() { return log_; }

private:
    // Declared before driver_, so it is built first and destroyed last: the driver's handler
    // records into it for as long as the driver exists.
    RequestLog log_;
    TestDriver driver_;
    PDEVICE_OBJECT device_;
};

// Opens `path` and returns the status; on success, checks where the open arrived and closes.
NTSTATUS OpenAndClose(const std::u16string &path, PDEVICE_OBJECT expected,
                      std::string *fileName = nullptr) {
    HANDLE handle;
    NTSTATUS status = OpenHandle(path, &handle);
    if (NT_SUCCESS(status)) {
        // FileOf hands out a reference of its own. It has to be dropped before ZwClose, or the
        // close request would not be sent by the time ZwClose returns and the counts of logged
        // requests would be short.
        PFILE_OBJECT file = FileOf(handle);
        EXPECT_EQ(file->DeviceObject, expected) << Utf8(path);
        // Length counts bytes and the name is UTF-16, hence the division: "\Sub\Name" has a Length
        // of 18 and 9 characters.
        if (fileName)
            *fileName = Utf8(file->FileName.Buffer, file->FileName.Length / 2);
        ObDereferenceObject(file);
        EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    }
    return status;
}

TEST_F(NamespaceTest, EveryDosAliasReachesTheLinkedDevice) {
    LinkedDevice port;
    for (const char16_t *path :
         {u"\\\\.\\NSCOM7", u"\\\\?\\nscom7", u"\\??\\NsCom7", u"\\DosDevices\\NSCOM7",
          u"\\GLOBAL??\\NSCOM7", u"\\Device\\nsserial"})
        EXPECT_STATUS(OpenAndClose(path, port.Device()), STATUS_SUCCESS) << Utf8(path);
    // Each open was a create, a cleanup and a close.
    EXPECT_EQ(port.Log().Majors().size(), 6u * 3);

    // A link to a link is followed too.
    UNICODE_STRING second = Counted(L"\\??\\NsAlias"), first = Counted(L"\\DosDevices\\NSCOM7");
    // Two hops: NsAlias leads to \DosDevices\NSCOM7, which leads to \Device\NsSerial.
    ASSERT_STATUS(IoCreateSymbolicLink(&second, &first), STATUS_SUCCESS);
    EXPECT_STATUS(OpenAndClose(u"\\\\.\\NSALIAS", port.Device()), STATUS_SUCCESS);
    EXPECT_STATUS(IoDeleteSymbolicLink(&second), STATUS_SUCCESS);
}

TEST_F(NamespaceTest, LinksAreCreatedAndDeletedOnce) {
    LinkedDevice port;
    UNICODE_STRING alias = Counted(L"\\GLOBAL??\\nscom7"), target = Counted(L"\\Device\\Other");
    // The alias differs from the link LinkedDevice made in both prefix and case, and still
    // collides with it.
    EXPECT_STATUS(IoCreateSymbolicLink(&alias, &target), STATUS_OBJECT_NAME_COLLISION);
    // The device's own name is taken too.
    UNICODE_STRING deviceName = Counted(L"\\Device\\NsSerial");
    EXPECT_STATUS(IoCreateSymbolicLink(&deviceName, &target), STATUS_OBJECT_NAME_COLLISION);
    // The name is found but belongs to a device, not a link, so the delete fails on the type and
    // the device stays.
    EXPECT_STATUS(IoDeleteSymbolicLink(&deviceName), STATUS_OBJECT_TYPE_MISMATCH);

    // This removes the link that LinkedDevice created, so a second delete and an open through it
    // both find nothing.
    EXPECT_STATUS(IoDeleteSymbolicLink(&alias), STATUS_SUCCESS);
    EXPECT_STATUS(IoDeleteSymbolicLink(&alias), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_STATUS(OpenAndClose(u"\\\\.\\NSCOM7", nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(NamespaceTest, NamesThatLeadNowhere) {
    LinkedDevice port;
    UNICODE_STRING dangling = Counted(L"\\??\\NsDangling"), gone = Counted(L"\\Device\\NsGone");
    // The target does not exist, yet the link is created: a target is looked up only when
    // something is opened through the link.
    ASSERT_STATUS(IoCreateSymbolicLink(&dangling, &gone), STATUS_SUCCESS);
    // A missing last component gives NAME_NOT_FOUND, a missing one before it PATH_NOT_FOUND. A
    // name without a leading backslash is bad syntax, and an object that exists but is no device
    // is a type mismatch.
    struct {
        const char16_t *Path;
        NTSTATUS Status;
    } cases[] = {
        {u"\\Device\\NsNothing", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\NsNothing\\below", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\NoDirectory\\NsSerial", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\\\.\\NsDangling", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"NsSerial", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Driver\\NsDriver", STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (auto &c : cases)
        EXPECT_EQ(OpenAndClose(c.Path, nullptr), c.Status) << Utf8(c.Path);
    EXPECT_TRUE(port.Log().Majors().empty());
    EXPECT_STATUS(IoDeleteSymbolicLink(&dangling), STATUS_SUCCESS);
}

TEST_F(NamespaceTest, TheNameBelowTheDeviceIsTheFileName) {
    LinkedDevice port;
    std::string fileName;
    EXPECT_STATUS(OpenAndClose(u"\\\\.\\NSCOM7\\Sub\\Name", port.Device(), &fileName),
                  STATUS_SUCCESS);
    EXPECT_EQ(fileName, "\\Sub\\Name");
    // fileName still holds "\Sub\Name" from the open before, so the empty result shows that it was
    // written again.
    EXPECT_STATUS(OpenAndClose(u"\\\\.\\NSCOM7", port.Device(), &fileName), STATUS_SUCCESS);
    EXPECT_EQ(fileName, "");
}

} // namespace
