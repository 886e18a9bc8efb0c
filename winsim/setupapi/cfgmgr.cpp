// The configuration manager: device nodes by instance handle, their status, their place in the
// tree, re-enumeration, and their hardware resources as logical configurations.
#include "devices.h"

#include <kernel/contract/pnp.h>
#include <kernel/contract/trace.h>
#include <user/contract/tokens.h>

#include <winsim/departures.h>

#include <cstring>
#include <memory>
#include <unordered_set>

using namespace winsim::setupapi;
namespace pnp = winsim::pnp;

namespace {

// Local machine handles: CM_Connect_MachineW hands out one per call, for this computer.
struct MachineHandle {};

// One resource descriptor of a logical configuration, as a program reads its data.
struct Descriptor {
    // ResType_IO or ResType_IRQ, the two kinds FromResourceList produces; CM_Get_Next_Res_Des_Ex
    // filters on it.
    RESOURCEID Type;
    // The raw bytes of an IO_DES or IRQ_DES, according to Type. A program gets exactly these, and
    // their count is the size it is told to allocate.
    std::vector<uint8_t> Data;
};
using Descriptors = std::vector<Descriptor>;

// What a LOG_CONF points to. The list is a snapshot taken when the handle was made and is shared
// with the descriptor handles reached from it, so it outlives this handle if they do.
struct LogConfHandle {
    std::shared_ptr<const Descriptors> Items;
};
// What a RES_DES points to: one position in a shared list. Index is within the list, because
// handles are made only for an entry that was just found there.
struct ResDesHandle {
    std::shared_ptr<const Descriptors> Items;
    size_t Index;
};

// Not recursive, and ValidMachine takes it, so machine handles are checked before a function locks
// it for itself. No function here holds it together with the tree lock, which leaves no lock order
// to keep.
std::mutex g_lock;
// Guarded by g_lock: the handles programs hold, so that a stale one is refused, not followed.
std::unordered_set<MachineHandle *> g_machines;
std::unordered_set<LogConfHandle *> g_logConfs;
std::unordered_set<ResDesHandle *> g_resDes;

// Null stands for the local machine and passes without a lookup. Other values are only compared
// with the known addresses, never dereferenced.
bool ValidMachine(HMACHINE machine) {
    if (machine == nullptr)
        return true;
    std::lock_guard guard(g_lock);
    return g_machines.count(static_cast<MachineHandle *>(machine)) != 0;
}

// The node of a present device; the tree lock is held. Null for a phantom.
pnp::DeviceNode *PresentNodeLocked(const std::u16string &id) {
    // The root is recognised by its exact ID and does not go through the instance lookup.
    return id == kRootId ? pnp::Root() : pnp::FindInstanceLocked(id);
}

// What a device instance handle stands for: CR_INVALID_DEVINST for no device at all.
CONFIGRET Resolve(DEVINST devInst, HMACHINE machine, std::u16string *id) {
    // The machine handle is checked before the device handle, so a call with both wrong gets
    // CR_INVALID_POINTER. *id is written only on success. Success does not mean the device is
    // present: callers that need its node look for it afterwards.
    if (!ValidMachine(machine))
        return CR_INVALID_POINTER;
    auto found = IdOfDevInst(devInst);
    if (!found)
        return CR_INVALID_DEVINST;
    *id = *found;
    return CR_SUCCESS;
}

// Reads State and Problem, so the caller holds the tree lock. The root counts as loaded and
// started whatever its State says, and is the one node not reported as disableable.
ULONG StatusOf(const pnp::DeviceNode &node) {
    ULONG status = DN_NT_ENUMERATOR | DN_NT_DRIVER;
    bool root = &node == pnp::Root();
    if (node.RootEnumerated)
        status |= DN_ROOT_ENUMERATED;
    // A stopped device keeps its driver: Stopped gives DN_DRIVER_LOADED without DN_STARTED,
    // Started gives both, and any other state gives neither.
    if (root || node.State == pnp::NodeState::Started || node.State == pnp::NodeState::Stopped)
        status |= DN_DRIVER_LOADED;
    if (root || node.State == pnp::NodeState::Started)
        status |= DN_STARTED;
    if (node.Problem != 0)
        status |= DN_HAS_PROBLEM;
    if (!root)
        status |= DN_DISABLEABLE;
    if (node.Capabilities.Removable)
        status |= DN_REMOVABLE;
    return status;
}

// A node's neighbour in the tree, by `pick`; the tree lock is held.
template <typename Pick>
CONFIGRET Neighbour(PDEVINST result, DEVINST devInst, HMACHINE machine, ULONG flags, Pick pick) {
    if (result == nullptr)
        return CR_INVALID_POINTER;
    *result = 0;
    if (flags != 0)
        return CR_INVALID_FLAG;
    std::u16string id;
    if (CONFIGRET cr = Resolve(devInst, machine, &id); cr != CR_SUCCESS)
        return cr;
    // The neighbour leaves the locked block as a copied path, not as a node pointer, since the
    // node may change or go once the tree lock is released.
    std::u16string found;
    {
        std::lock_guard guard(pnp::TreeLock());
        pnp::DeviceNode *node = PresentNodeLocked(id);
        // The device itself is a phantom here, while below it is present but has no such
        // neighbour. In the Windows headers both names have the same value, so a caller sees one
        // code for either.
        if (node == nullptr)
            return CR_NO_SUCH_DEVINST;
        pnp::DeviceNode *other = pick(node);
        if (other == nullptr)
            return CR_NO_SUCH_DEVNODE;
        found = other->InstancePath;
    }
    *result = DevInstOf(found);
    return CR_SUCCESS;
}

// The children Plug and Play has finished asking who they are.
std::vector<pnp::DeviceNode *> KnownChildren(pnp::DeviceNode *node) {
    // Keeps the order of Children, so the first child and the sibling steps walk the same
    // sequence. With children A, one still without a path, and B, the first child is A and the
    // sibling of A is B. The pointers are good only while the tree lock is held.
    std::vector<pnp::DeviceNode *> children;
    for (auto &c : node->Children)
        if (!c->InstancePath.empty())
            children.push_back(c.get());
    return children;
}

// A plain byte copy of the whole structure, padding included, so Des has to be trivially copyable.
// Callers zero the structure first, which gives the fields they do not set a defined value.
template <typename Des> std::vector<uint8_t> Bytes(const Des &des) {
    std::vector<uint8_t> data(sizeof des);
    std::memcpy(data.data(), &des, sizeof des);
    return data;
}

// A resource list as the configuration manager's descriptors.
Descriptors FromResourceList(const CM_RESOURCE_LIST *list) {
    Descriptors items;
    // Full descriptors vary in length, so list->List cannot be indexed past its first entry. A
    // byte cursor walks the list instead, and where one full descriptor's partials end, the next
    // one begins.
    auto *at = reinterpret_cast<const UCHAR *>(list->List);
    for (ULONG f = 0; f < list->Count; ++f) {
        auto *full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR *>(at);
        at = reinterpret_cast<const UCHAR *>(full->PartialResourceList.PartialDescriptors);
        for (ULONG p = 0; p < full->PartialResourceList.Count; ++p) {
            auto *partial = reinterpret_cast<const CM_PARTIAL_RESOURCE_DESCRIPTOR *>(at);
            // Stepped before the switch, so that the cursor is already past the fixed part when a
            // case has to skip further data.
            at += sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
            switch (partial->Type) {
                case CmResourceTypePort: {
                    IO_DES des{};
                    des.IOD_Type = IOType_Range;
                    des.IOD_Alloc_Base = static_cast<DWORDLONG>(partial->u.Port.Start.QuadPart);
                    // The end is inclusive: a port range starting at 0x3F8 with length 8 ends at
                    // 0x3FF.
                    des.IOD_Alloc_End = des.IOD_Alloc_Base + partial->u.Port.Length - 1;
                    des.IOD_DesFlags = fIOD_IO;
                    if (partial->Flags & CM_RESOURCE_PORT_10_BIT_DECODE)
                        des.IOD_DesFlags |= fIOD_10_BIT_DECODE;
                    if (partial->Flags & CM_RESOURCE_PORT_12_BIT_DECODE)
                        des.IOD_DesFlags |= fIOD_12_BIT_DECODE;
                    if (partial->Flags & CM_RESOURCE_PORT_16_BIT_DECODE)
                        des.IOD_DesFlags |= fIOD_16_BIT_DECODE;
                    items.push_back({ResType_IO, Bytes(des)});
                    break;
                }
                case CmResourceTypeInterrupt: {
                    IRQ_DES des{};
                    des.IRQD_Type = IRQType_Range;
                    // An interrupt is reported as level triggered unless it is marked latched, and
                    // as exclusive unless the shared disposition is added below.
                    des.IRQD_Flags =
                        (partial->Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? fIRQD_Edge : fIRQD_Level;
                    if (partial->ShareDisposition == CmResourceShareShared)
                        des.IRQD_Flags |= fIRQD_Share;
                    des.IRQD_Alloc_Num = partial->u.Interrupt.Level;
                    des.IRQD_Affinity = partial->u.Interrupt.Affinity;
                    items.push_back({ResType_IRQ, Bytes(des)});
                    break;
                }
                case CmResourceTypeDeviceSpecific:
                    // DataSize bytes of private data follow this descriptor. They yield no item,
                    // but without the skip the next descriptor would be read from the middle of
                    // them.
                    at += partial->u.DeviceSpecificData.DataSize;
                    break;
                default:
                    // The resource is reported and left out of the result. The walk goes on, since
                    // the cursor has already passed it.
                    winsim::Unmodelled("CM_Get_First_Log_Conf_Ex",
                                       "resources other than I/O ports and interrupts", nullptr);
                    break;
            }
        }
    }
    return items;
}

// The device's configuration of that kind; null when it has none.
std::shared_ptr<const Descriptors> Configuration(const std::u16string &id, ULONG kind) {
    if (kind == BOOT_LOG_CONF) {
        // The boot configuration is read from the registry, not from the node, so it can be found
        // for a device that is not present.
        auto value =
            winsim::cm::MachineRegistry().GetValue(EnumKeyOf(id) + u"\\LogConf", u"BootConfig");
        // The order matters: the value must hold at least one CM_RESOURCE_LIST before
        // ResourceListSize reads the counts in it, and the size those add up to must fit in the
        // bytes stored, because FromResourceList trusts the counts.
        if (!value || value->Type != winsim::cm::RegResourceList ||
            value->Data.size() < sizeof(CM_RESOURCE_LIST) ||
            pnp::ResourceListSize(reinterpret_cast<const CM_RESOURCE_LIST *>(value->Data.data())) >
                value->Data.size())
            return nullptr;
        return std::make_shared<Descriptors>(
            FromResourceList(reinterpret_cast<const CM_RESOURCE_LIST *>(value->Data.data())));
    }
    // What the device was started with; only Plug and Play's worker reads a node's resources.
    std::shared_ptr<const Descriptors> items;
    // The job captures by reference, which works because the call waits for it. The descriptors
    // are built inside the job, so nothing refers to node->Resources once it is over.
    pnp::RunAndWait([&] {
        pnp::DeviceNode *node = pnp::NodeOfInstance(id);
        // A device that is absent, not started or without resources leaves items null, which the
        // caller reports as no configuration. An empty resource list still gives a configuration,
        // one with no descriptors.
        if (node != nullptr && node->State == pnp::NodeState::Started && node->Resources)
            items = std::make_shared<Descriptors>(FromResourceList(node->Resources));
        return true;
    });
    return items;
}

} // namespace

// Counts the handles given out and not yet freed, all under one lock so that the sum is
// consistent. One machine, one configuration and two descriptors make 4.
size_t winsim::setupapi::LiveConfigHandles() {
    std::lock_guard guard(g_lock);
    return g_machines.size() + g_logConfs.size() + g_resDes.size();
}

extern "C" {

CONFIGRET CM_Connect_MachineW(PCWSTR UNCServerName, PHMACHINE phMachine) {
    if (phMachine == nullptr)
        return CR_INVALID_POINTER;
    *phMachine = nullptr;
    // There is no network: no other computer answers.
    if (!IsLocalMachine(UNCServerName))
        return CR_REMOTE_COMM_FAILURE;
    // The object is empty; only its address matters, as a distinct key in g_machines. The caller
    // owns it until CM_Disconnect_Machine.
    auto *handle = new MachineHandle;
    std::lock_guard guard(g_lock);
    g_machines.insert(handle);
    *phMachine = handle;
    return CR_SUCCESS;
}

CONFIGRET CM_Disconnect_Machine(HMACHINE hMachine) {
    auto *handle = static_cast<MachineHandle *>(hMachine);
    std::lock_guard guard(g_lock);
    // Null is accepted as a machine by the other calls but was never handed out, so it cannot be
    // disconnected. Erasing comes before the delete and decides whether there is one: a second
    // disconnect finds nothing and fails.
    if (handle == nullptr || !g_machines.erase(handle))
        return CR_INVALID_POINTER;
    delete handle;
    return CR_SUCCESS;
}

CONFIGRET CM_Locate_DevNode_ExW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags,
                                HMACHINE hMachine) {
    if (pdnDevInst == nullptr)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags & ~CM_LOCATE_DEVNODE_PHANTOM) {
        winsim::Unmodelled("CM_Locate_DevNode_ExW", "flags other than PHANTOM",
                           __builtin_return_address(0));
        return CR_INVALID_FLAG;
    }
    if (!ValidMachine(hMachine))
        return CR_INVALID_POINTER;
    // A null device ID is treated like an empty one, and both mean the root of the tree.
    std::u16string asked = pDeviceID ? reinterpret_cast<const char16_t *>(pDeviceID) : u"";
    if (asked.empty() || winsim::text::EqualNoCase(asked, kRootId)) {
        *pdnDevInst = DevInstOf(kRootId);
        return CR_SUCCESS;
    }
    // Finds devices that are registered, present or not. The handle is then made from the
    // registered InstanceId, not from the text the caller passed.
    auto device = FindRegistered(asked);
    if (!device)
        return CR_NO_SUCH_DEVNODE;
    // Without the PHANTOM flag, a registered device that is not present is reported just like an
    // unknown one.
    if (!(ulFlags & CM_LOCATE_DEVNODE_PHANTOM) && !IsPresent(device->InstanceId))
        return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = DevInstOf(device->InstanceId);
    return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Status_Ex(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                   ULONG ulFlags, HMACHINE hMachine) {
    if (pulStatus == nullptr || pulProblemNumber == nullptr)
        return CR_INVALID_POINTER;
    *pulStatus = *pulProblemNumber = 0;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    std::u16string id;
    if (CONFIGRET cr = Resolve(dnDevInst, hMachine, &id); cr != CR_SUCCESS)
        return cr;
    // Status and problem number are read under one hold of the tree lock, so they describe the
    // same moment. Resolve has already let go of g_lock by now.
    std::lock_guard guard(pnp::TreeLock());
    pnp::DeviceNode *node = PresentNodeLocked(id);
    if (node == nullptr)
        return CR_NO_SUCH_DEVINST;
    *pulStatus = StatusOf(*node);
    *pulProblemNumber = node->Problem;
    return CR_SUCCESS;
}

// The length is in characters and leaves out the terminator, so a caller allocates one more. A
// phantom has a length too, as only its handle is resolved.
CONFIGRET CM_Get_Device_ID_Size_Ex(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags,
                                   HMACHINE hMachine) {
    if (pulLen == nullptr)
        return CR_INVALID_POINTER;
    *pulLen = 0;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    std::u16string id;
    if (CONFIGRET cr = Resolve(dnDevInst, hMachine, &id); cr != CR_SUCCESS)
        return cr;
    *pulLen = static_cast<ULONG>(id.size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_ID_ExW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags,
                               HMACHINE hMachine) {
    if (Buffer == nullptr)
        return CR_INVALID_POINTER;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    std::u16string id;
    if (CONFIGRET cr = Resolve(dnDevInst, hMachine, &id); cr != CR_SUCCESS)
        return cr;
    // BufferLen counts characters, not bytes. For an ID of 10 characters, 9 fails with nothing
    // written, 10 takes the bare ID, and 11 also has room for the terminator.
    if (BufferLen < id.size())
        return CR_BUFFER_SMALL;
    // An ID that exactly fills the buffer is left without its terminator.
    std::memcpy(Buffer, id.data(), id.size() * sizeof(WCHAR));
    if (BufferLen > id.size())
        Buffer[id.size()] = L'\0';
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Child_Ex(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags,
                          HMACHINE hMachine) {
    return Neighbour(pdnDevInst, dnDevInst, hMachine, ulFlags, [](pnp::DeviceNode *node) {
        // A node whose children all still lack a path counts as having none.
        auto children = KnownChildren(node);
        return children.empty() ? nullptr : children.front();
    });
}

CONFIGRET CM_Get_Sibling_Ex(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags,
                            HMACHINE hMachine) {
    return Neighbour(pdnDevInst, dnDevInst, hMachine, ulFlags,
                     [](pnp::DeviceNode *node) -> pnp::DeviceNode * {
                         // A node without a parent has no siblings, so walking on from the root
                         // ends here.
                         if (node->Parent == nullptr)
                             return nullptr;
                         auto siblings = KnownChildren(node->Parent);
                         // Stopping at i + 1 keeps siblings[i + 1] in range and leaves the last
                         // child without a match, so it falls through to null. Writing the bound
                         // as size() - 1 would wrap around for an empty list.
                         for (size_t i = 0; i + 1 < siblings.size(); ++i)
                             if (siblings[i] == node)
                                 return siblings[i + 1];
                         return nullptr;
                     });
}

CONFIGRET CM_Get_Parent_Ex(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags,
                           HMACHINE hMachine) {
    // Null for a node at the top, which Neighbour turns into CR_NO_SUCH_DEVNODE.
    return Neighbour(pdnDevInst, dnDevInst, hMachine, ulFlags,
                     [](pnp::DeviceNode *node) { return node->Parent; });
}

CONFIGRET CM_Reenumerate_DevNode_Ex(DEVINST dnDevInst, ULONG ulFlags, HMACHINE hMachine) {
    // Without flags it is as synchronous as with CM_REENUMERATE_SYNCHRONOUS.
    if (ulFlags & ~CM_REENUMERATE_SYNCHRONOUS) {
        winsim::Unmodelled("CM_Reenumerate_DevNode_Ex", "flags other than SYNCHRONOUS",
                           __builtin_return_address(0));
        return CR_INVALID_FLAG;
    }
    std::u16string id;
    if (CONFIGRET cr = Resolve(dnDevInst, hMachine, &id); cr != CR_SUCCESS)
        return cr;
    // Checked after the handle, so a caller without the privilege still learns that its handle was
    // bad.
    if (!winsim::user::CallerHoldsPrivilege(SE_LOAD_DRIVER_PRIVILEGE))
        return CR_ACCESS_DENIED;
    if (winsim::trace::On(winsim::TraceSetupApi))
        winsim::trace::Line(winsim::TraceSetupApi, "CM_Reenumerate_DevNode_Ex(%s)",
                            winsim::trace::Text(id).c_str());
    // The node is looked up inside the job that uses it. The job's result tells a phantom, for
    // which nothing is enumerated, from a present device.
    bool present = pnp::RunAndWait([&] {
        pnp::DeviceNode *node = id == kRootId ? pnp::Root() : pnp::NodeOfInstance(id);
        if (node == nullptr)
            return false;
        pnp::EnumerateSubtree(node);
        return true;
    });
    if (!present)
        return CR_NO_SUCH_DEVINST;
    // What the enumeration found is started before the call returns.
    pnp::WaitIdle();
    return CR_SUCCESS;
}

CONFIGRET CM_Get_First_Log_Conf_Ex(PLOG_CONF plcLogConf, DEVINST dnDevInst, ULONG ulFlags,
                                   HMACHINE hMachine) {
    // The output is optional: with null the call only answers whether such a configuration exists,
    // and makes no handle.
    if (plcLogConf != nullptr)
        *plcLogConf = 0;
    std::u16string id;
    if (CONFIGRET cr = Resolve(dnDevInst, hMachine, &id); cr != CR_SUCCESS)
        return cr;
    std::shared_ptr<const Descriptors> items;
    switch (ulFlags) {
        case ALLOC_LOG_CONF:
        case BOOT_LOG_CONF:
            items = Configuration(id, ulFlags);
            break;
        case FORCED_LOG_CONF:
        case OVERRIDE_LOG_CONF:
            break; // nothing forces or overrides a device's resources here
        case BASIC_LOG_CONF:
        case FILTERED_LOG_CONF:
            // Reported as unmodelled, then answered as if the device had no configuration of this
            // kind.
            winsim::Unmodelled("CM_Get_First_Log_Conf_Ex", "resource requirements",
                               __builtin_return_address(0));
            break;
        default:
            return CR_INVALID_FLAG;
    }
    if (!items)
        return CR_NO_MORE_LOG_CONF;
    if (plcLogConf != nullptr) {
        // Each successful call makes a new handle, which the caller releases with
        // CM_Free_Log_Conf_Handle.
        auto *handle = new LogConfHandle{items};
        std::lock_guard guard(g_lock);
        g_logConfs.insert(handle);
        *plcLogConf = reinterpret_cast<LOG_CONF>(handle);
    }
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Next_Res_Des_Ex(PRES_DES prdResDes, RES_DES rdResDes, RESOURCEID ForResource,
                                 PRESOURCEID pResourceID, ULONG ulFlags, HMACHINE hMachine) {
    if (prdResDes == nullptr)
        return CR_INVALID_POINTER;
    *prdResDes = 0;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    // A caller asking for all types has to take the type back, as it could not tell how to read
    // the data otherwise. With one type named, pResourceID may be null.
    if (ForResource == ResType_All && pResourceID == nullptr)
        return CR_INVALID_POINTER;
    if (!ValidMachine(hMachine))
        return CR_INVALID_POINTER;
    std::shared_ptr<const Descriptors> items;
    size_t next;
    {
        // From a logical configuration: its first; from a descriptor: the one after it.
        std::lock_guard guard(g_lock);
        // The argument may be either kind of handle. Both casts are only candidates, and
        // membership in one of the sets decides which may be followed.
        auto *conf = reinterpret_cast<LogConfHandle *>(rdResDes);
        auto *des = reinterpret_cast<ResDesHandle *>(rdResDes);
        if (g_logConfs.count(conf)) {
            // Copying the shared pointer under the lock keeps the list alive for the search below,
            // even if another thread frees the handle meanwhile.
            items = conf->Items;
            next = 0;
        } else if (g_resDes.count(des)) {
            items = des->Items;
            next = des->Index + 1;
        } else {
            return CR_INVALID_RES_DES;
        }
    }
    // Take a list of IO, IRQ, IO and a caller asking for ResType_IO. The configuration gives index
    // 0; that descriptor starts at 1, skips the IRQ and gives 2; from there next is 3 and the
    // answer is CR_NO_MORE_RES_DES.
    for (; next < items->size(); ++next) {
        RESOURCEID type = (*items)[next].Type;
        if (ForResource != ResType_All && type != ForResource)
            continue;
        if (pResourceID != nullptr)
            *pResourceID = type;
        // The handle passed in stays open, so a program walking the list frees each descriptor
        // handle as well as the configuration.
        auto *handle = new ResDesHandle{items, next};
        std::lock_guard guard(g_lock);
        g_resDes.insert(handle);
        *prdResDes = reinterpret_cast<RES_DES>(handle);
        return CR_SUCCESS;
    }
    return CR_NO_MORE_RES_DES;
}

CONFIGRET CM_Get_Res_Des_Data_Size_Ex(PULONG pulSize, RES_DES rdResDes, ULONG ulFlags,
                                      HMACHINE hMachine) {
    if (pulSize == nullptr)
        return CR_INVALID_POINTER;
    *pulSize = 0;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    if (!ValidMachine(hMachine))
        return CR_INVALID_POINTER;
    // Held until the size is read, since another thread could free the handle between the check
    // and its use.
    std::lock_guard guard(g_lock);
    auto *des = reinterpret_cast<ResDesHandle *>(rdResDes);
    if (!g_resDes.count(des))
        return CR_INVALID_RES_DES;
    *pulSize = static_cast<ULONG>((*des->Items)[des->Index].Data.size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Res_Des_Data_Ex(RES_DES rdResDes, PVOID Buffer, ULONG BufferLen, ULONG ulFlags,
                                 HMACHINE hMachine) {
    if (Buffer == nullptr)
        return CR_INVALID_POINTER;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    if (!ValidMachine(hMachine))
        return CR_INVALID_POINTER;
    // The lock covers the copy as well, so the handle cannot be deleted while its data is being
    // read.
    std::lock_guard guard(g_lock);
    auto *des = reinterpret_cast<ResDesHandle *>(rdResDes);
    if (!g_resDes.count(des))
        return CR_INVALID_RES_DES;
    const auto &data = (*des->Items)[des->Index].Data;
    // A larger buffer is fine: only the descriptor's own size is written and the rest is left as
    // it was.
    if (BufferLen < data.size())
        return CR_BUFFER_SMALL;
    std::memcpy(Buffer, data.data(), data.size());
    return CR_SUCCESS;
}

CONFIGRET CM_Free_Log_Conf_Handle(LOG_CONF lcLogConf) {
    auto *handle = reinterpret_cast<LogConfHandle *>(lcLogConf);
    std::lock_guard guard(g_lock);
    // Looked up by address first, so a freed or foreign handle is refused without being read.
    // Descriptor handles obtained from this configuration go on working, as they share its list.
    if (!g_logConfs.erase(handle))
        return CR_INVALID_LOG_CONF;
    delete handle;
    return CR_SUCCESS;
}

CONFIGRET CM_Free_Res_Des_Handle(RES_DES rdResDes) {
    auto *handle = reinterpret_cast<ResDesHandle *>(rdResDes);
    std::lock_guard guard(g_lock);
    // Frees this position only. The list itself goes with the last configuration or descriptor
    // handle that shares it.
    if (!g_resDes.erase(handle))
        return CR_INVALID_RES_DES;
    delete handle;
    return CR_SUCCESS;
}

} // extern "C"
