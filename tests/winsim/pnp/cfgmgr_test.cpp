// The configuration manager as programs call it: device nodes located by instance ID, their
// status and problem, their place in the tree, a synchronous re-enumeration that needs the
// load-driver privilege, and the resources a device was started with.
#include "pnp_fixture.h"

#include <cstring>

namespace pnptest {
namespace {

using ConfigManagerTest = PnpTest;

// Calls the configuration manager as a program would and compares its answers with the devices
// that the fixture's machine and test bus hold. Tests name a device by instance ID, turn it into a
// node with Locate, and pass that node to the other calls, IdOf and Status among them. These
// helpers record a failed call as a test failure but do not stop the test. The bus has to be
// started before children are plugged into it.
DEVINST Locate(std::u16string id, ULONG flags = CM_LOCATE_DEVNODE_NORMAL) {
    DEVINST node = 0;
    // A null ID stands for the root of the tree. The string is taken by value because the function
    // wants a pointer to non-const text.
    EXPECT_EQ(CM_Locate_DevNode_ExW(&node,
                                    id.empty() ? nullptr : reinterpret_cast<DEVINSTID_W>(id.data()),
                                    flags, nullptr),
              static_cast<CONFIGRET>(CR_SUCCESS))
        << Utf8(id);
    return node;
}

std::string IdOf(DEVINST node) {
    // One unit more than the longest ID, since an ID that fills the buffer gets no terminator and
    // Utf8 needs one.
    WCHAR id[MAX_DEVICE_ID_LEN + 1];
    EXPECT_EQ(CM_Get_Device_ID_ExW(node, id, MAX_DEVICE_ID_LEN + 1, 0, nullptr),
              static_cast<CONFIGRET>(CR_SUCCESS));
    return Utf8(id);
}

// Returns the DN_ status bits first and the CM_PROB_ code second; the code is 0 for a device
// without a problem.
std::pair<ULONG, ULONG> Status(DEVINST node) {
    ULONG status = 0, problem = 0;
    EXPECT_EQ(CM_Get_DevNode_Status_Ex(&status, &problem, node, 0, nullptr),
              static_cast<CONFIGRET>(CR_SUCCESS));
    return {status, problem};
}

TEST_F(ConfigManagerTest, NodesReportTheirTreeStatusAndProblemAsWindowsDoes) {
    // Bound before the children are plugged in, so a driver is already waiting when they are
    // found.
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    ASSERT_NO_FATAL_FAILURE(AddChild(2, u"TESTBUS\\Orphan")); // no driver matches it
    ASSERT_NO_FATAL_FAILURE(AddChild(3));
    ASSERT_TRUE(machine->DisableDevice(Child(3)->InstanceId));

    // No ID locates the root; the bus is one of its children.
    DEVINST root = Locate(u"");
    EXPECT_EQ(IdOf(root), "HTREE\\ROOT\\0");
    DEVINST node = 0;
    std::vector<std::string> rootChildren;
    // The first child, then sibling after sibling, each call replacing node with the next one; the
    // loop ends at the first result that is not a success.
    for (CONFIGRET cr = CM_Get_Child_Ex(&node, root, 0, nullptr); cr == CR_SUCCESS;
         cr = CM_Get_Sibling_Ex(&node, node, 0, nullptr))
        rootChildren.push_back(IdOf(node));
    // Looks for the bus among the children and does not compare the whole list, as the root may
    // have others.
    EXPECT_NE(std::find(rootChildren.begin(), rootChildren.end(), Utf8(bus)), rootChildren.end());

    DEVINST busNode = Locate(bus);
    DEVINST first = 0, parent = 0;
    ASSERT_EQ(CM_Get_Child_Ex(&first, busNode, 0, nullptr), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(IdOf(first), Utf8(Child(1)->InstanceId));
    ASSERT_EQ(CM_Get_Parent_Ex(&parent, first, 0, nullptr), static_cast<CONFIGRET>(CR_SUCCESS));
    // The same device gives the same node number whether it is reached by ID or from its child.
    EXPECT_EQ(parent, busNode);
    DEVINST none = 0;
    EXPECT_EQ(CM_Get_Child_Ex(&none, first, 0, nullptr),
              static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));

    // The bits in Set must all be present and those in Clear all absent; any other bit is left
    // unchecked.
    struct Expected {
        std::u16string Id;
        ULONG Set, Clear, Problem;
    };
    for (const Expected &e : {
             Expected{bus, DN_ROOT_ENUMERATED | DN_STARTED | DN_DRIVER_LOADED, DN_HAS_PROBLEM, 0},
             Expected{Child(1)->InstanceId, DN_STARTED, DN_ROOT_ENUMERATED | DN_HAS_PROBLEM, 0},
             Expected{Child(2)->InstanceId, DN_HAS_PROBLEM, DN_STARTED, CM_PROB_FAILED_INSTALL},
             Expected{Child(3)->InstanceId, DN_HAS_PROBLEM, DN_STARTED, CM_PROB_DISABLED},
         }) {
        SCOPED_TRACE(Utf8(e.Id));
        auto [status, problem] = Status(Locate(e.Id));
        // Comparing with e.Set, not with zero, demands every bit: for the bus, all three of
        // root-enumerated, started and driver loaded.
        EXPECT_EQ(status & e.Set, e.Set) << std::hex << status;
        EXPECT_EQ(status & e.Clear, 0u) << std::hex << status;
        EXPECT_EQ(problem, e.Problem);
    }

    // An ID that exactly fills the buffer is copied without its terminator; a shorter buffer
    // is refused.
    std::string id = Utf8(bus);
    ULONG length = 0;
    ASSERT_EQ(CM_Get_Device_ID_Size_Ex(&length, busNode, 0, nullptr),
              static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(length, id.size());
    // One unit longer than the ID and filled with '#', so a terminator written past the given
    // length would show.
    std::vector<WCHAR> exact(length + 1, L'#');
    EXPECT_EQ(CM_Get_Device_ID_ExW(busNode, exact.data(), length, 0, nullptr),
              static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(exact[length], L'#');
    EXPECT_EQ(CM_Get_Device_ID_ExW(busNode, exact.data(), length - 1, 0, nullptr),
              static_cast<CONFIGRET>(CR_BUFFER_SMALL));
    // No node has this number, so the call reports the node and not the buffer.
    EXPECT_EQ(CM_Get_Device_ID_ExW(0xFFFFFF, exact.data(), length, 0, nullptr),
              static_cast<CONFIGRET>(CR_INVALID_DEVINST));
}

// Windows enumerates the node and every device below it.
TEST_F(ConfigManagerTest,
       ReenumerationCoversTheSubtreeIsSynchronousAndNeedsTheLoadDriverPrivilege) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    // Plugged in without telling Plug and Play: only an enumeration finds the child.
    ASSERT_NO_FATAL_FAILURE(AddChild(1, kPortId, 0, TESTBUS_PLUG_QUIETLY));
    // Shows that the child is still unknown, without which its later presence would prove nothing.
    ASSERT_FALSE(Child(1));
    DEVINST busNode = Locate(bus);

    // Belonging to the administrators is not enough: without elevation the privilege is missing
    // and the call is refused.
    for (auto user : {winsim::UserKind::StandardUser, winsim::UserKind::AdministratorUnelevated}) {
        winsim::SetProgramUser(user);
        EXPECT_EQ(CM_Reenumerate_DevNode_Ex(busNode, 0, nullptr),
                  static_cast<CONFIGRET>(CR_ACCESS_DENIED));
    }
    winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
    ASSERT_EQ(CM_Reenumerate_DevNode_Ex(busNode, 0, nullptr), static_cast<CONFIGRET>(CR_SUCCESS));
    // Found and started before the call returned.
    ASSERT_TRUE(Child(1));
    EXPECT_TRUE(Child(1)->Started);

    // A second quiet child, so that the enumeration from the root has something new to find two
    // levels down.
    ASSERT_NO_FATAL_FAILURE(AddChild(2, kPortId, 0, TESTBUS_PLUG_QUIETLY));
    DEVINST root = 0;
    ASSERT_EQ(CM_Locate_DevNode_ExW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL, nullptr),
              static_cast<CONFIGRET>(CR_SUCCESS));
    ASSERT_EQ(CM_Reenumerate_DevNode_Ex(root, 0, nullptr), static_cast<CONFIGRET>(CR_SUCCESS));
    ASSERT_TRUE(Child(2)) << "a bus below the root was asked again";
    EXPECT_TRUE(Child(2)->Started);
}

TEST_F(ConfigManagerTest, ResourceDescriptorsAreTheSerialPortsPortsAndInterrupt) {
    machine->AddSerialPort(); // COM1: 0x3F8-0x3FF, IRQ 4
    std::u16string port;
    for (const auto &d : machine->Devices())
        if (d.Service == u"Serial")
            port = d.InstanceId;
    // Matters for Locate below: an empty ID would locate the root and not a port.
    ASSERT_FALSE(port.empty());
    DEVINST node = Locate(port);

    // The configuration in use and the one from boot must list the same resources.
    for (ULONG kind : {ALLOC_LOG_CONF, BOOT_LOG_CONF}) {
        SCOPED_TRACE(kind);
        LOG_CONF conf = 0;
        ASSERT_EQ(CM_Get_First_Log_Conf_Ex(&conf, node, kind, nullptr),
                  static_cast<CONFIGRET>(CR_SUCCESS));
        std::vector<RESOURCEID> types;
        RES_DES des = 0, next = 0;
        RESOURCEID type = 0;
        // The walk starts from the configuration's handle and then goes on from each descriptor
        // found.
        for (RES_DES from = conf;
             CM_Get_Next_Res_Des_Ex(&next, from, ResType_All, &type, 0, nullptr) == CR_SUCCESS;
             from = des) {
            // The previous descriptor is freed only now, as it was the starting point of the call
            // that found this one. The last one stays open for the checks after the loop.
            if (des != 0)
                CM_Free_Res_Des_Handle(des);
            des = next;
            types.push_back(type);
            ULONG size = 0;
            ASSERT_EQ(CM_Get_Res_Des_Data_Size_Ex(&size, des, 0, nullptr),
                      static_cast<CONFIGRET>(CR_SUCCESS));
            // The size differs between kinds of descriptor, so it is asked for before the data is
            // fetched.
            std::vector<uint8_t> data(size);
            ASSERT_EQ(CM_Get_Res_Des_Data_Ex(des, data.data(), size, 0, nullptr),
                      static_cast<CONFIGRET>(CR_SUCCESS));
            if (type == ResType_IO) {
                ASSERT_EQ(size, sizeof(IO_DES));
                IO_DES io;
                // Copied out because a byte buffer is not promised to be aligned for the
                // structure.
                std::memcpy(&io, data.data(), sizeof io);
                EXPECT_EQ(io.IOD_Alloc_Base, 0x3F8u);
                EXPECT_EQ(io.IOD_Alloc_End, 0x3FFu);
            } else {
                ASSERT_EQ(type, static_cast<RESOURCEID>(ResType_IRQ));
                IRQ_DES irq;
                ASSERT_EQ(size, sizeof irq);
                std::memcpy(&irq, data.data(), sizeof irq);
                EXPECT_EQ(irq.IRQD_Alloc_Num, 4u);
                EXPECT_EQ(irq.IRQD_Flags & fIRQD_Edge, static_cast<DWORD>(fIRQD_Edge));
            }
        }
        // The order counts as well: the ports come before the interrupt.
        EXPECT_EQ(types, (std::vector<RESOURCEID>{ResType_IO, ResType_IRQ}));
        // Asked for interrupts only, the first descriptor is the interrupt.
        RES_DES irq = 0;
        // With one kind asked for, the type is known beforehand and its pointer may be null.
        EXPECT_EQ(CM_Get_Next_Res_Des_Ex(&irq, conf, ResType_IRQ, nullptr, 0, nullptr),
                  static_cast<CONFIGRET>(CR_SUCCESS));
        EXPECT_EQ(CM_Free_Res_Des_Handle(irq), static_cast<CONFIGRET>(CR_SUCCESS));
        EXPECT_EQ(CM_Free_Res_Des_Handle(des), static_cast<CONFIGRET>(CR_SUCCESS));
        // The second release of the same handle is refused, which shows that the first one ended
        // it.
        EXPECT_EQ(CM_Free_Res_Des_Handle(des), static_cast<CONFIGRET>(CR_INVALID_RES_DES));
        EXPECT_EQ(CM_Free_Log_Conf_Handle(conf), static_cast<CONFIGRET>(CR_SUCCESS));
    }
    // Nothing forces another configuration.
    LOG_CONF forced = 0;
    EXPECT_EQ(CM_Get_First_Log_Conf_Ex(&forced, node, FORCED_LOG_CONF, nullptr),
              static_cast<CONFIGRET>(CR_NO_MORE_LOG_CONF));
}

} // namespace
} // namespace pnptest
