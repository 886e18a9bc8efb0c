// Kestrel's ports: plugged in, counted, unplugged and ejected by a control program through the
// bus's handle; enumerated, started, queried and removed by Plug and Play.

#include "port_fixture.h"
#include "status.h"

#include <atomic>

namespace kestreltest {
namespace {

// ---------------------------------------------------------------------------------------------
// Identity

struct IdentityCase {
    const char *Name;
    ULONG Serial;
    std::u16string Instance;
    std::u16string Description;
};

class PortIdentityTest : public PortTest, public testing::WithParamInterface<IdentityCase> {};

TEST_P(PortIdentityTest, APluggedPortAppearsWithItsIdentityAndStarts) {
    const IdentityCase &c = GetParam();
    const std::vector<std::u16string> ids = {kPloverId, u"KESTREL\\Second_ID"};
    ASSERT_EQ(Plug(c.Serial, ids), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    std::optional<winsim::DeviceNodeInfo> port = PortWithInstance(c.Instance);
    ASSERT_TRUE(port) << "no child with instance ID " << Utf8(c.Instance);
    EXPECT_EQ(port->Description, c.Description);
    EXPECT_EQ(port->HardwareIds, ids) << "every ID of the plug-in, in order";
    EXPECT_TRUE(port->InstanceId.starts_with(u"{B2B09CEF-9819-469A-984E-5B28CD07D0BF}\\PLOVER\\") ||
                port->InstanceId.starts_with(kPloverId + u"\\"))
        << Utf8(port->InstanceId);
    EXPECT_EQ(port->CompatibleIds, std::vector<std::u16string>{kCompatibleId});
    EXPECT_TRUE(port->Started);
    EXPECT_EQ(port->Problem, 0u);
    EXPECT_EQ(Count(), 1u);
    EXPECT_TRUE(WaitForLine("TestFunc: child " + std::to_string(c.Serial) + " START_DEVICE"));
}

INSTANTIATE_TEST_SUITE_P(
    Serials, PortIdentityTest,
    testing::Values(IdentityCase{"Seven", 7, u"07", u"Ibis_Plover_07"},
                    IdentityCase{"HundredTwentyThree", 123, u"123", u"Ibis_Plover_123"},
                    IdentityCase{"Zero", 0, u"00", u"Ibis_Plover_00"},
                    // Shown signed, whole: no two serials share an instance ID.
                    IdentityCase{"Lowest", 0x80000000u, u"-2147483648", u"Ibis_Plover_-2147483648"},
                    IdentityCase{"MinusOne", 0xFFFFFFFFu, u"-1", u"Ibis_Plover_-1"}),
    [](const testing::TestParamInfo<IdentityCase> &info) { return info.param.Name; });

// What the port answers a driver above, byte for byte; a reply it cannot allocate is refused.
TEST_F(PortTest, IdentityRepliesCarryWhatPlugAndPlayReadsAndFailWithoutPool) {
    ASSERT_EQ(Plug(7, {kPloverId, u"KESTREL\\Second_ID"}), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    PDEVICE_OBJECT port = PortDevice(u"07");
    ASSERT_NE(port, nullptr);

    auto multi = [](std::initializer_list<std::u16string> strings) {
        std::u16string list;
        for (const std::u16string &s : strings)
            list += s + u'\0';
        return list + u'\0';
    };
    struct Reply {
        const char *Name;
        UCHAR Minor;
        std::function<void(PIO_STACK_LOCATION)> Fill;
        std::u16string Text; // a string reply, with every NUL it must end with
    };
    auto id = [](BUS_QUERY_ID_TYPE type) {
        return [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; };
    };
    const std::u16string hardware = multi({kPloverId, u"KESTREL\\Second_ID"});
    const Reply replies[] = {
        {"device ID", IRP_MN_QUERY_ID, id(BusQueryDeviceID), hardware},
        {"hardware IDs", IRP_MN_QUERY_ID, id(BusQueryHardwareIDs), hardware},
        {"compatible IDs", IRP_MN_QUERY_ID, id(BusQueryCompatibleIDs), multi({kCompatibleId})},
        {"instance ID", IRP_MN_QUERY_ID, id(BusQueryInstanceID), std::u16string(u"07") + u'\0'},
        {"description", IRP_MN_QUERY_DEVICE_TEXT,
         [](PIO_STACK_LOCATION s) {
             s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
         },
         std::u16string(u"Ibis_Plover_07") + u'\0'},
        {"target relation", IRP_MN_QUERY_DEVICE_RELATIONS,
         [](PIO_STACK_LOCATION s) {
             s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
         },
         u""},
        {"bus information", IRP_MN_QUERY_BUS_INFORMATION, [](PIO_STACK_LOCATION) {}, u""},
    };
    for (const Reply &reply : replies) {
        SCOPED_TRACE(reply.Name);
        winsim::FailPoolAllocations(1, kKestrelTag);
        ULONG_PTR information = 0;
        EXPECT_STATUS(SendPnp(port, reply.Minor, reply.Fill, &information),
                      STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(information, 0u);
        winsim::ClearPoolFaults();

        ASSERT_STATUS(SendPnp(port, reply.Minor, reply.Fill, &information), STATUS_SUCCESS);
        ASSERT_NE(information, 0u);
        void *answer = reinterpret_cast<void *>(information);
        if (!reply.Text.empty()) {
            EXPECT_EQ(std::u16string(static_cast<const char16_t *>(answer), reply.Text.size()),
                      reply.Text);
        } else if (reply.Minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
            auto *relations = static_cast<PDEVICE_RELATIONS>(answer);
            EXPECT_EQ(relations->Count, 1u);
            EXPECT_EQ(relations->Objects[0], port);
            ObDereferenceObject(relations->Objects[0]);
        } else {
            auto *bus = static_cast<PPNP_BUS_INFORMATION>(answer);
            EXPECT_TRUE(IsEqualGUID(bus->BusTypeGuid, PortBusTypeGuid));
            EXPECT_EQ(bus->LegacyBusType, PNPBus);
            EXPECT_EQ(bus->BusNumber, 0u);
        }
        ExFreePool(answer);
    }

    // What the port does not answer keeps the status it came with.
    EXPECT_STATUS(SendPnp(port, IRP_MN_QUERY_DEVICE_TEXT,
                          [](PIO_STACK_LOCATION s) {
                              s->Parameters.QueryDeviceText.DeviceTextType =
                                  DeviceTextLocationInformation;
                          }),
                  STATUS_NOT_SUPPORTED);
    EXPECT_STATUS(
        SendPnp(port, IRP_MN_QUERY_ID,
                [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryContainerID; }),
        STATUS_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------------------------
// The control codes

struct RefusalCase {
    const char *Name;
    DWORD Code;
    std::vector<BYTE> Input;
    DWORD OutputSize;
    DWORD Error;
};

std::vector<BYTE> Bytes(const void *data, size_t size) {
    const BYTE *p = static_cast<const BYTE *>(data);
    return std::vector<BYTE>(p, p + size);
}

std::vector<BYTE> SingleNul() {
    std::vector<BYTE> input = PlugInInput(4, {u"A"});
    input.resize(input.size() - 2); // "A\0" only
    return input;
}

std::vector<RefusalCase> RefusalCases() {
    PortSelectRequest select{sizeof(PortSelectRequest), 1, {0, 0}};
    PortSelectRequest badSize{12, 1, {0, 0}};
    ULONG shortPlug[2] = {PLUGIN_REQUEST_FIXED_SIZE, 4};
    return {
        {"PlugInShorterThan12", IOCTL_BUS_PLUGIN_PORT, Bytes(shortPlug, 8), 0,
         ERROR_INVALID_PARAMETER},
        {"PlugInSizeNot8", IOCTL_BUS_PLUGIN_PORT, PlugInInput(4, {kPloverId}, 12), 0,
         ERROR_INVALID_PARAMETER},
        {"PlugInSingleNul", IOCTL_BUS_PLUGIN_PORT, SingleNul(), 0, ERROR_INVALID_PARAMETER},
        {"PlugInNoIds", IOCTL_BUS_PLUGIN_PORT, PlugInInput(4, {}), 0, ERROR_INVALID_PARAMETER},
        {"PlugInIdWithSpace", IOCTL_BUS_PLUGIN_PORT, PlugInInput(4, {u"A B"}), 0,
         ERROR_INVALID_PARAMETER},
        {"PlugInIdWithComma", IOCTL_BUS_PLUGIN_PORT, PlugInInput(4, {kPloverId, u"A,B"}), 0,
         ERROR_INVALID_PARAMETER},
        {"PlugInIdBeyondAscii", IOCTL_BUS_PLUGIN_PORT, PlugInInput(4, {u"A\u00e9"}), 0,
         ERROR_INVALID_PARAMETER},
        {"PlugInIdOf201", IOCTL_BUS_PLUGIN_PORT, PlugInInput(4, {std::u16string(201, u'x')}), 0,
         ERROR_INVALID_PARAMETER},
        {"PlugInListBeyond1024", IOCTL_BUS_PLUGIN_PORT,
         PlugInInput(4, std::vector<std::u16string>(6, std::u16string(180, u'y'))), 0,
         ERROR_INVALID_PARAMETER},
        {"UnplugSizeNot16", IOCTL_BUS_UNPLUG_PORT, Bytes(&badSize, sizeof(badSize)), 0,
         ERROR_INVALID_PARAMETER},
        {"UnplugInputNot16", IOCTL_BUS_UNPLUG_PORT, Bytes(&select, 12), 0, ERROR_INVALID_PARAMETER},
        {"EjectSizeNot16", IOCTL_BUS_EJECT_PORT, Bytes(&badSize, sizeof(badSize)), 0,
         ERROR_INVALID_PARAMETER},
        {"UnplugWithoutPorts", IOCTL_BUS_UNPLUG_PORT, Bytes(&select, sizeof(select)), 0,
         ERROR_FILE_NOT_FOUND},
        {"EjectWithoutPorts", IOCTL_BUS_EJECT_PORT, Bytes(&select, sizeof(select)), 0,
         ERROR_FILE_NOT_FOUND},
        {"CountIntoTwoBytes", IOCTL_BUS_GET_PORT_COUNT, {}, 2, ERROR_INSUFFICIENT_BUFFER},
        {"VersionIntoTwoBytes", IOCTL_BUS_GET_VERSION, {}, 2, ERROR_INSUFFICIENT_BUFFER},
    };
}

class BusControlRefusalTest : public PortTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(BusControlRefusalTest, IsRefusedWithNothingCreated) {
    const RefusalCase &c = GetParam();
    const size_t busBlocks = winsim::PoolBlocks(kKestrelTag);
    BYTE output[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    DWORD bytes = 99;
    EXPECT_EQ(Ask(c.Code, c.Input.empty() ? nullptr : c.Input.data(),
                  static_cast<DWORD>(c.Input.size()), c.OutputSize ? output : nullptr, c.OutputSize,
                  &bytes),
              c.Error);
    EXPECT_EQ(bytes, 0u);
    machine->WaitForPnpIdle();
    EXPECT_EQ(Count(), 0u);
    EXPECT_TRUE(Ports().empty());
    EXPECT_EQ(winsim::PoolBlocks(kKestrelTag), busBlocks) << winsim::PoolReport();
}

INSTANTIATE_TEST_SUITE_P(Codes, BusControlRefusalTest, testing::ValuesIn(RefusalCases()),
                         [](const testing::TestParamInfo<RefusalCase> &info) {
                             return info.param.Name;
                         });

TEST_F(PortTest, VersionAndCountAnswerFourBytes) {
    ULONG version = 0;
    DWORD bytes = 0;
    EXPECT_EQ(Ask(IOCTL_BUS_GET_VERSION, nullptr, 0, &version, sizeof(version), &bytes),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(version, 0x2001u);
    EXPECT_EQ(bytes, 4u);
    ASSERT_EQ(Plug(1), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Plug(2), DWORD(ERROR_SUCCESS));
    ULONG count = 0;
    EXPECT_EQ(Ask(IOCTL_BUS_GET_PORT_COUNT, nullptr, 0, &count, sizeof(count), &bytes),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bytes, 4u);
}

TEST_F(PortTest, UnplugAndEjectRemovePortsThroughTheNextRelationsQuery) {
    for (ULONG serial : {1u, 2u, 3u, 4u})
        ASSERT_EQ(Plug(serial), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    ASSERT_EQ(Ports().size(), 4u);

    EXPECT_EQ(Unplug(5), DWORD(ERROR_INVALID_PARAMETER)) << "no such serial";
    EXPECT_EQ(Eject(5), DWORD(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(Unplug(2), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Eject(3), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    EXPECT_FALSE(PortWithInstance(u"02"));
    EXPECT_FALSE(PortWithInstance(u"03"));
    EXPECT_TRUE(PortWithInstance(u"01"));
    EXPECT_EQ(Count(), 2u);
    EXPECT_EQ(winsim::LiveSystemThreads(), 4u) << "two workers for each port left";

    ASSERT_EQ(Unplug(0), DWORD(ERROR_SUCCESS)) << "serial 0 means every port";
    machine->WaitForPnpIdle();
    EXPECT_TRUE(Ports().empty());
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(winsim::LiveSystemThreads(), 0u);
    EXPECT_EQ(Unplug(0), DWORD(ERROR_FILE_NOT_FOUND)) << "no port at all";
}

// A port gets two system threads at its plug-in. When either cannot be created the plug-in
// fails as PsCreateSystemThread fails on Windows, with STATUS_INSUFFICIENT_RESOURCES
// (ERROR_NO_SYSTEM_RESOURCES), and leaves nothing behind: the serial stays free.
TEST_F(PortTest, APlugInWhoseThreadsCannotBeCreatedFailsWithInsufficientResources) {
    size_t threads = winsim::LiveSystemThreads();
    for (ULONG skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        winsim::FailThreadCreations(1, skip);
        EXPECT_EQ(Plug(5), DWORD(ERROR_NO_SYSTEM_RESOURCES));
        winsim::ClearThreadFaults();
        machine->WaitForPnpIdle();
        EXPECT_EQ(Count(), 0u);
        EXPECT_TRUE(Ports().empty());
        EXPECT_EQ(winsim::LiveSystemThreads(), threads);
    }
    ASSERT_EQ(Plug(5), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    EXPECT_EQ(Count(), 1u);
    std::optional<winsim::DeviceNodeInfo> node = PortWithInstance(u"05");
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->Started);
}

TEST_F(PortTest, ASerialIsFreeAgainOnceItsPortIsSurpriseRemoved) {
    ASSERT_EQ(Plug(3), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Plug(3), DWORD(ERROR_INVALID_PARAMETER));
    machine->WaitForPnpIdle();

    // A program holds the port open, so its removal waits after the surprise removal.
    std::vector<std::u16string> paths = InterfacePaths(GUID_DEVINTERFACE_TESTFUNC);
    ASSERT_EQ(paths.size(), 1u);
    HANDLE port = CreateFileW(reinterpret_cast<LPCWSTR>(paths[0].c_str()), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();

    {
        PnpHold hold;
        ASSERT_EQ(Unplug(3), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(Plug(3), DWORD(ERROR_INVALID_PARAMETER)) << "not yet surprise-removed";
    }
    machine->WaitForPnpIdle();
    ASSERT_TRUE(WaitForLine("TestFunc: child 3 SURPRISE_REMOVAL"));
    EXPECT_EQ(Plug(3), DWORD(ERROR_SUCCESS));

    CloseHandle(port);
    machine->WaitForPnpIdle();
    EXPECT_EQ(Count(), 1u);
    std::optional<winsim::DeviceNodeInfo> node = PortWithInstance(u"03");
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->Started) << "the new port 3";
}

TEST_F(PortTest, ConcurrentPlugInsOfOneSerialLetExactlyOneThrough) {
    constexpr ULONG kSerials = 12;
    std::atomic<int> succeeded[kSerials] = {};
    auto plugAll = [&] {
        for (ULONG serial = 1; serial <= kSerials; ++serial)
            if (Plug(serial) == ERROR_SUCCESS)
                succeeded[serial - 1]++;
    };
    std::thread other(plugAll);
    plugAll();
    other.join();
    for (ULONG serial = 1; serial <= kSerials; ++serial)
        EXPECT_EQ(succeeded[serial - 1].load(), 1) << "serial " << serial;
    EXPECT_EQ(Count(), kSerials);
    machine->WaitForPnpIdle();
    EXPECT_EQ(Ports().size(), size_t{kSerials});
}

// ---------------------------------------------------------------------------------------------
// Ports Plug and Play has not seen yet

TEST_F(PortTest, PortsLeavingBeforePlugAndPlaySawThemAreReleased) {
    {
        PnpHold hold;
        ASSERT_EQ(Plug(1), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(Plug(2), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(Plug(3), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(Eject(1), DWORD(ERROR_SUCCESS)) << "an eject Plug and Play could not take";
        EXPECT_EQ(Unplug(2), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(Count(), 3u);
    }
    machine->WaitForPnpIdle();
    EXPECT_EQ(Count(), 1u) << "both went at the relations query";
    ASSERT_EQ(Ports().size(), 1u);
    EXPECT_TRUE(PortWithInstance(u"03"));
    EXPECT_EQ(winsim::LiveSystemThreads(), 2u);
    EXPECT_EQ(Plug(1), DWORD(ERROR_SUCCESS)) << "their serials are free again";
    EXPECT_EQ(Plug(2), DWORD(ERROR_SUCCESS));

    {
        PnpHold hold;
        EXPECT_EQ(Plug(4), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(Eject(0), DWORD(ERROR_SUCCESS)) << "known ports ejected, the new one dropped";
    }
    machine->WaitForPnpIdle();
    EXPECT_TRUE(Ports().empty());
    EXPECT_EQ(Count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Plug-in without resources

TEST_F(PortTest, APlugInThatRunsOutOfPoolLeavesNothing) {
    // Each allocation the plug-in makes fails in turn, from the request itself to the port's
    // storage, until it goes through.
    const size_t blocks = winsim::PoolBlocks();
    bool pluggedIn = false;
    for (ULONG skip = 0; skip < 64 && !pluggedIn; ++skip) {
        SCOPED_TRACE(skip);
        DWORD error;
        {
            PnpHold hold; // the relations query it asks for comes after, with pool
            winsim::FailPoolAllocations(1, 0, skip);
            error = Plug(9);
            winsim::ClearPoolFaults();
        }
        if (error == ERROR_SUCCESS) {
            pluggedIn = true;
            break;
        }
        EXPECT_EQ(error, DWORD(ERROR_NO_SYSTEM_RESOURCES));
        EXPECT_EQ(Count(), 0u);
        EXPECT_EQ(winsim::LiveSystemThreads(), 0u);
        EXPECT_EQ(winsim::PoolBlocks(), blocks) << winsim::PoolReport();
    }
    ASSERT_TRUE(pluggedIn);
    machine->WaitForPnpIdle();
    EXPECT_TRUE(PortWithInstance(u"09"));
}

// ---------------------------------------------------------------------------------------------
// Removal, interface, capabilities

TEST_F(PortTest, ARemovedPresentPortReturnsToNotStartedWithItsWorkers) {
    ASSERT_EQ(Plug(5), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    std::u16string instance = PortWithInstance(u"05")->InstanceId;
    const size_t blocks = winsim::PoolBlocks(kKestrelTag);
    ASSERT_TRUE(machine->DisableDevice(instance));
    EXPECT_TRUE(WaitForLine("TestFunc: child 5 REMOVE_DEVICE"));
    std::optional<winsim::DeviceNodeInfo> port = PortWithInstance(u"05");
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->Started);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(winsim::LiveSystemThreads(), 2u) << "its workers survive";
    EXPECT_EQ(winsim::PoolBlocks(kKestrelTag), blocks) << "its IDs and storage too";
    machine->EnableDevice(instance);
    machine->WaitForPnpIdle();
    EXPECT_TRUE(PortWithInstance(u"05")->Started);
}

TEST_F(PortTest, QueryRemoveIsRefusedWhileAnInterfaceReferenceIsHeld) {
    ASSERT_EQ(Plug(6), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    PDEVICE_OBJECT device = PortDevice(u"06");
    ASSERT_NE(device, nullptr);
    std::u16string instance = PortWithInstance(u"06")->InstanceId;

    PortInterface port;
    memset(&port, 0xCD, sizeof(port));
    port.Size = sizeof(port);
    port.Version = 3;
    auto ask = [&](const GUID *type, USHORT size) {
        return SendPnp(device, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
            s->Parameters.QueryInterface.InterfaceType = type;
            s->Parameters.QueryInterface.Size = size;
            s->Parameters.QueryInterface.Version = 1;
            s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&port);
        });
    };
    EXPECT_STATUS(ask(&BusInterfaceGuid, sizeof(port)), STATUS_NOT_SUPPORTED) << "another type";
    EXPECT_STATUS(ask(&PortInterfaceGuid, 48), STATUS_INVALID_PARAMETER);
    ASSERT_TRUE(machine->DisableDevice(instance)) << "no reference was taken";
    machine->EnableDevice(instance);
    machine->WaitForPnpIdle();

    ASSERT_STATUS(ask(&PortInterfaceGuid, sizeof(port)), STATUS_SUCCESS);
    EXPECT_EQ(port.Size, sizeof(port)) << "the requester's own fields stay";
    EXPECT_EQ(port.Version, 3);
    UCHAR value = 0;
    EXPECT_TRUE(port.GetValue(port.Context, &value));
    EXPECT_EQ(value, 10);
    EXPECT_TRUE(port.CheckFirst(port.Context, nullptr));
    EXPECT_TRUE(port.CheckSecond(port.Context, &value));

    EXPECT_FALSE(machine->DisableDevice(instance)) << "the reference vetoes the removal";
    EXPECT_TRUE(PortWithInstance(u"06")->Started);
    port.InterfaceReference(port.Context);
    port.InterfaceDereference(port.Context);
    port.InterfaceDereference(port.Context);
    EXPECT_TRUE(machine->DisableDevice(instance));
}

struct CapabilitiesCase {
    const char *Name;
    int BusSleeping1;
    int PortSleeping1;
};

class PortCapabilitiesTest : public BusTest,
                             public testing::WithParamInterface<CapabilitiesCase> {};

TEST_P(PortCapabilitiesTest, FollowTheBusStatesAndNameThePort) {
    const CapabilitiesCase &c = GetParam();
    machine->InstallDriverImage(u"TestFunc.sys", kTestFunctionImage);
    machine->BindDriver(kPloverId, u"TestFunc");
    AddBus();
    machine->SetRootCapabilitiesDeviceState(bus, {PowerDeviceUnspecified, PowerDeviceD0,
                                                  c.BusSleeping1, PowerDeviceD2, PowerDeviceD0,
                                                  PowerDeviceD3, PowerDeviceD3});
    std::vector<std::u16string> paths = BusInterfacePaths();
    ASSERT_EQ(paths.size(), 1u);
    busHandle = OpenBus(paths[0]);
    std::vector<BYTE> input = PlugInInput(42, {kPloverId});
    ASSERT_TRUE(Control(busHandle, IOCTL_BUS_PLUGIN_PORT, input.data(),
                        static_cast<DWORD>(input.size()), nullptr, 0));
    machine->WaitForPnpIdle();

    DEVICE_CAPABILITIES capabilities{};
    {
        winsim::pnp::DeviceNode *busNode = winsim::pnp::NodeOfInstance(bus);
        ASSERT_NE(busNode, nullptr);
        std::lock_guard guard(winsim::pnp::TreeLock());
        ASSERT_EQ(busNode->Children.size(), 1u);
        capabilities = busNode->Children[0]->Capabilities;
    }
    EXPECT_EQ(capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping1], c.PortSleeping1);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping2], PowerDeviceD3);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD0);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemHibernate], PowerDeviceD3);
    EXPECT_EQ(capabilities.DeviceWake, PowerDeviceD1);
    EXPECT_TRUE(capabilities.DeviceD1 && capabilities.EjectSupported && capabilities.Removable &&
                capabilities.SurpriseRemovalOK && capabilities.WakeFromD1);
    EXPECT_FALSE(capabilities.DeviceD2 || capabilities.UniqueID || capabilities.SilentInstall ||
                 capabilities.WakeFromD0 || capabilities.WakeFromD3 ||
                 capabilities.HardwareDisabled);
    EXPECT_EQ(capabilities.Address, 42u);
    EXPECT_EQ(capabilities.UINumber, 42u);
}

INSTANTIATE_TEST_SUITE_P(
    BusStates, PortCapabilitiesTest,
    testing::Values(CapabilitiesCase{"Sleeping1AtD0", PowerDeviceD0, PowerDeviceD0},
                    CapabilitiesCase{"Sleeping1AtD2", PowerDeviceD2, PowerDeviceD1}),
    [](const testing::TestParamInfo<CapabilitiesCase> &info) { return info.param.Name; });

// A program holds the port open, so that after the bus's surprise removal the port waits for its
// own removal, orphaned but not deleted, and a request from above reaches it.
TEST_F(PortTest, CapabilitiesOfAPortItsBusOrphanedAreRefused) {
    ASSERT_EQ(Plug(8), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    PDEVICE_OBJECT device = PortDevice(u"08");
    ASSERT_NE(device, nullptr);
    std::vector<std::u16string> paths = InterfacePaths(GUID_DEVINTERFACE_TESTFUNC);
    ASSERT_EQ(paths.size(), 1u);
    HANDLE port = CreateFileW(reinterpret_cast<LPCWSTR>(paths[0].c_str()), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    ObReferenceObject(device);
    machine->SurpriseRemoveDevice(bus);
    ASSERT_TRUE(WaitForLine("TestFunc: child 8 SURPRISE_REMOVAL"));
    EXPECT_EQ(CountLines("TestFunc: child 8 REMOVE_DEVICE"), 0u) << "the handle keeps the port";

    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    capabilities.Address = 77;
    NTSTATUS status = SendPnp(device, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceCapabilities.Capabilities = &capabilities;
    });
    EXPECT_STATUS(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(capabilities.Address, 77u) << "the requester's record is unchanged";
    CloseHandle(port);
    machine->WaitForPnpIdle();
    EXPECT_EQ(CountLines("TestFunc: child 8 REMOVE_DEVICE"), 1u);
    ObDereferenceObject(device);
}

// ---------------------------------------------------------------------------------------------
// The bus going away

TEST_F(PortTest, RemovingTheBusTakesItsStartedPortsWithIt) {
    ASSERT_EQ(Plug(1), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Plug(2), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    ASSERT_EQ(Ports().size(), 2u);
    ASSERT_TRUE(PortWithInstance(u"01")->Started && PortWithInstance(u"02")->Started);
    CloseBus();
    ASSERT_TRUE(machine->UninstallDevice(bus));
    winsim::io::WaitForDriverUnloads(); // a driver unloads on its own thread, after its last device
    EXPECT_TRUE(InOrder({"TestFunc: child 1 REMOVE_DEVICE", "TestFunc: DriverUnload"}));
    EXPECT_TRUE(InOrder({"TestFunc: child 2 REMOVE_DEVICE", "TestFunc: DriverUnload"}));
    EXPECT_EQ(winsim::LiveSystemThreads(), 0u) << "both ports went with the bus";
    EXPECT_EQ(winsim::PoolBlocks(kKestrelTag), 0u) << winsim::PoolReport(kKestrelTag);
}

// The ports leave the bus's list at its surprise removal, though the count it keeps does not
// change: the count request answers what the list holds.
TEST_F(PortTest, ABusSurpriseRemovedCountsNoPorts) {
    ASSERT_EQ(Plug(1), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Plug(2), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    ASSERT_EQ(Count(), 2u);
    machine->SurpriseRemoveDevice(bus); // the program still holds the bus open
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(Unplug(1), DWORD(ERROR_INVALID_PARAMETER)) << "no listed port has serial 1";
}

// A port plugged in while the bus's surprise removal waits for Plug and Play is one Plug and Play
// never hears of: the removal releases it rather than orphaning it for a removal that never
// comes.
TEST_F(PortTest, PortsPlugAndPlayNeverSawGoAtTheBusSurpriseRemoval) {
    {
        PnpHold hold;
        winsim::pnp::Queue(
            [this] { winsim::pnp::SurpriseRemove(winsim::pnp::NodeOfInstance(bus)); });
        ASSERT_EQ(Plug(1), DWORD(ERROR_SUCCESS)); // its relations query comes after the removal
        EXPECT_EQ(winsim::LiveSystemThreads(), 2u);
    }
    machine->WaitForPnpIdle();
    EXPECT_EQ(winsim::LiveSystemThreads(), 0u) << "the port's workers are gone";
    EXPECT_EQ(Count(), 0u);
    CloseBus();
    machine->WaitForPnpIdle();
    winsim::io::WaitForDriverUnloads();
    EXPECT_EQ(winsim::PoolBlocks(kKestrelTag), 0u) << winsim::PoolReport(kKestrelTag);
}

} // namespace
} // namespace kestreltest
