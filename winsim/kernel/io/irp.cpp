// The IRP core: allocation and the records in front of IRPs, IoCallDriver, IoCompleteRequest
// with Windows' completion walk. Threaded IRPs and cancellation are irp_threads.cpp's, the hang
// report's list of requests irp_report.cpp's, the verifier's I/O rules irp_checks.cpp's.
#include "irp_internal.h"

#include <kernel/contract/trace.h>

#include <winsim/io.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

using winsim::BugCheck;
using namespace winsim::io;

namespace {

constexpr ULONG kIrpMagic = 0x70724957; // "WIrp"
constexpr CSHORT kIoTypeIrp = 6;
// In AllocationFlags: the IRP came from IoAllocateIrp, its record lies in front of it. An IRP a
// driver placed in its own memory (IoInitializeIrp) has its record in ForeignIrps() instead.
constexpr UCHAR kAllocatedHere = 0x80;

struct ForeignIrpTable {
    std::mutex Lock;
    std::unordered_map<PIRP, std::unique_ptr<IrpExtra>> Records; // guarded by Lock
};

ForeignIrpTable &ForeignIrps() {
    static ForeignIrpTable table;
    return table;
}

std::atomic<size_t> g_liveIrps{0};

// Every IRP in existence, for the hang report.
struct LiveIrpList {
    std::mutex Lock;
    LIST_ENTRY Head{&Head, &Head}; // guarded by Lock, linked through IrpExtra::Live
};

LiveIrpList &LiveList() {
    static auto *list = new LiveIrpList;
    return *list;
}

void AddLive(IrpExtra *extra) {
    std::lock_guard guard(LiveList().Lock);
    InsertTailList(&LiveList().Head, &extra->Live);
}

void RemoveLive(IrpExtra *extra) {
    std::lock_guard guard(LiveList().Lock);
    RemoveEntryList(&extra->Live);
}

PIRP IrpOf(IrpExtra *extra) {
    return reinterpret_cast<PIRP>(extra + 1);
}

// Traced before the completion walk clears the locations. The information is a byte count for
// transfers; for the rest a pointer or flags.
void TraceCompletion(PIRP irp) {
    if (irp->CurrentLocation > irp->StackCount) {
        winsim::trace::Line(winsim::TraceIo, "complete an IRP no driver was sent: %s (irp %p)",
                            winsim::StatusText(irp->IoStatus.Status).c_str(),
                            static_cast<void *>(irp));
        return;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = stack->MajorFunction;
    bool bytes = major == IRP_MJ_READ || major == IRP_MJ_WRITE || major == IRP_MJ_DEVICE_CONTROL ||
                 major == IRP_MJ_INTERNAL_DEVICE_CONTROL;
    auto information = static_cast<unsigned long long>(irp->IoStatus.Information);
    winsim::trace::Line(winsim::TraceIo,
                        bytes ? "complete %s at %s: %s, information %llu (irp %p)"
                              : "complete %s at %s: %s, information 0x%llx (irp %p)",
                        winsim::io::DescribeRequest(stack).c_str(),
                        winsim::io::DeviceText(stack->DeviceObject).c_str(),
                        winsim::StatusText(irp->IoStatus.Status).c_str(), information,
                        static_cast<void *>(irp));
}

void Release(IrpExtra *extra) {
    if (--extra->Holds == 0 && !extra->Foreign) {
        RemoveLive(extra);
        extra->Magic = 0;
        g_liveIrps.fetch_sub(1);
        ExFreePool(extra);
    }
}

void FreeMdls(PIRP irp) {
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
}

} // namespace

namespace winsim::io {

int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ReleaseIrpHold(IrpExtra *extra) {
    Release(extra);
}

void ReleaseRequestResources(PIRP irp) {
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    FreeMdls(irp);
}

} // namespace winsim::io

namespace {

// Only the IRP itself: the buffers and MDLs a request carries are released by whoever set them
// up (the I/O manager for requests it completes, the driver for IRPs it built).
void FreeIrp(PIRP irp) {
    IrpExtra *extra = ExtraOf(irp);
    if (extra->FreeRequested.load())
        Violation("IoFreeIrp on an IRP already freed", irp);
    // IoCallDriver frames still hold its memory: the pattern shows what touches it from now on.
    if (extra->Holds.load() > 1)
        FillFreedIrp(irp);
    extra->FreeRequested.store(true);
    Release(extra);
}

// What the I/O manager does once a request it owns is completed to the top: copy buffered data
// back, release buffers, report the status, signal the waiter, drop the file reference and free
// the IRP. As on Windows, where this is an APC to the requesting thread, it runs in that thread:
// the synchronous requests the I/O manager waits for itself hand it over (CallAndFinish); for the
// rest (IRPs drivers build with IoBuildSynchronousFsdRequest or IoBuildDeviceIoControlRequest,
// overlapped requests) it is queued as an APC when the requester is waiting at PASSIVE_LEVEL.
// A requester that waits for its own pending request with APCs disabled, which deadlocks on
// Windows, is stopped by the verifier when it begins the wait (KeWaitForSingleObject).
// Departure from Windows: a requester that is running, not waiting, cannot be interrupted to
// take the APC, so the completing thread runs it right after the completion routines.
void FinishRequest(PIRP irp) {
    IrpExtra *extra = ExtraOf(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) &&
        irp->IoStatus.Information > 0 && irp->UserBuffer) {
        if (irp->IoStatus.Information > extra->OutputLength)
            Violation("request completed with more bytes than its output buffer holds", irp,
                      irp->IoStatus.Information);
        memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
    }
    PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
    PKEVENT event = irp->UserEvent;
    PIO_STATUS_BLOCK iosb = irp->UserIosb;
    auto *requester = reinterpret_cast<PKTHREAD>(irp->Tail.Overlay.Thread);
    // A request that failed without pending reports only through its caller's status.
    PIO_APC_ROUTINE apc = !NT_ERROR(status) || irp->PendingReturned ? extra->ApcRoutine : nullptr;
    PVOID apcContext = extra->ApcContext;
    ULONG_PTR information = irp->IoStatus.Information;
    // Once the request leaves its thread's list, the thread may end and its object go: the APC
    // holds it until it is queued.
    bool queueApc = apc && requester;
    if (queueApc)
        ObfReferenceObject(requester);
    if (irp->UserIosb && !queueApc) {
        // A program may poll the status (HasOverlappedIoCompleted): it is written last.
        irp->UserIosb->Information = irp->IoStatus.Information;
        __atomic_store_n(&irp->UserIosb->Status, status, __ATOMIC_RELEASE);
    }
    UnqueueThreadIrp(irp);
    ReleaseRequestResources(irp);
    bool fileReferenced = extra->FileReferenced;
    bool eventReferenced = extra->EventReferenced;
    if (file && fileReferenced) {
        // Overlapped requests on one file object complete in several threads at once.
        __atomic_store_n(&file->FinalStatus, status, __ATOMIC_RELAXED);
        // A cleanup in another thread may be setting its flag in the same word meanwhile.
        if (event == nullptr ||
            (__atomic_load_n(&file->Flags, __ATOMIC_RELAXED) & FO_SYNCHRONOUS_IO))
            KeSetEvent(&file->Event, IO_NO_INCREMENT, FALSE);
    }
    FreeIrp(irp);
    if (queueApc) {
        // The status and the APC together: a program that sees the request done finds its
        // routine queued, as on Windows, where both come in the thread's own completion APC.
        QueueCompletionApc(requester, apc, apcContext, iosb, status, information);
        ObfDereferenceObject(requester);
    }
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    if (eventReferenced)
        ObfDereferenceObject(event);
    if (file && fileReferenced)
        ObfDereferenceObject(file);
}

void RunCompletionApc(PVOID routine, PVOID context, PVOID iosb) {
    reinterpret_cast<PIO_APC_ROUTINE>(routine)(context, static_cast<PIO_STATUS_BLOCK>(iosb), 0);
}

void FinishRequestApc(PVOID irp) {
    FinishRequest(static_cast<PIRP>(irp));
}

// The routine a driver set through IoSetCompletionRoutineEx, and the device reference that keeps
// its image loaded until the routine has run.
struct CompletionEx {
    PIO_COMPLETION_ROUTINE Routine;
    PVOID Context;
    PDEVICE_OBJECT Device;
    UCHAR Control;
};

constexpr ULONG kCompletionExTag = 'xEoI'; // "IoEx"

NTSTATUS RunCompletionEx(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto *ex = static_cast<CompletionEx *>(context);
    NTSTATUS status = irp->IoStatus.Status;
    bool invoke =
        (NT_SUCCESS(status) && (ex->Control & SL_INVOKE_ON_SUCCESS)) ||
        (!NT_SUCCESS(status) && (ex->Control & SL_INVOKE_ON_ERROR)) ||
        (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (ex->Control & SL_INVOKE_ON_CANCEL));
    NTSTATUS result = STATUS_CONTINUE_COMPLETION;
    if (invoke) {
        result = ex->Routine(device, irp, ex->Context);
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
        IoMarkIrpPending(irp);
    }
    PDEVICE_OBJECT held = ex->Device;
    ExFreePoolWithTag(ex, kCompletionExTag);
    ObfDereferenceObject(held);
    return result;
}

void InitializeIrp(PIRP irp, CCHAR stackSize, UCHAR allocationFlags) {
    memset(static_cast<void *>(irp), 0, IoSizeOfIrp(stackSize));
    irp->Type = kIoTypeIrp;
    irp->Size = IoSizeOfIrp(stackSize);
    irp->StackCount = stackSize;
    irp->AllocationFlags = allocationFlags;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
}

PIRP AllocateIrp(CCHAR StackSize, POOL_TYPE poolType) {
    if (StackSize < 1)
        Violation("IoAllocateIrp with no stack location", nullptr,
                  static_cast<ULONG_PTR>(StackSize));
    size_t size = sizeof(IrpExtra) + IoSizeOfIrp(StackSize);
    auto *extra = static_cast<IrpExtra *>(ExAllocatePoolWithTag(poolType, size, kIrpTag));
    if (extra == nullptr)
        return nullptr;
    memset(static_cast<void *>(extra), 0, size);
    new (&extra->Holds) std::atomic<int>(1);
    extra->Magic = kIrpMagic;
    g_liveIrps.fetch_add(1);
    AddLive(extra);
    PIRP irp = IrpOf(extra);
    InitializeIrp(irp, StackSize, kAllocatedHere);
    return irp;
}

} // namespace

namespace winsim::io {

PIRP AllocateSystemIrp(CCHAR stackSize) {
    return AllocateIrp(stackSize, NonPagedPoolMustSucceed);
}

IrpExtra *ExtraOf(PIRP irp) {
    if (irp == nullptr)
        Violation("null IRP", irp);
    if (!(irp->AllocationFlags & kAllocatedHere)) {
        std::lock_guard guard(ForeignIrps().Lock);
        auto it = ForeignIrps().Records.find(irp);
        if (it == ForeignIrps().Records.end())
            Violation("not an IRP (freed, or never made by IoAllocateIrp or IoInitializeIrp)", irp);
        return it->second.get();
    }
    auto *extra = reinterpret_cast<IrpExtra *>(irp) - 1;
    if (extra->Magic != kIrpMagic)
        Violation("not an allocated IRP (freed, or never allocated by IoAllocateIrp)", irp);
    return extra;
}

size_t VisitLiveIrps(const std::function<void(IrpExtra *extra, PIRP irp)> &visit) {
    size_t existing = 0;
    // An IRP leaves the list before its memory is freed.
    std::lock_guard guard(LiveList().Lock);
    for (PLIST_ENTRY e = LiveList().Head.Flink; e != &LiveList().Head; e = e->Flink) {
        ++existing;
        IrpExtra *extra = CONTAINING_RECORD(e, IrpExtra, Live);
        PIRP irp = nullptr;
        if (extra->Outstanding.load()) {
            irp = extra->Foreign ? nullptr : IrpOf(extra);
            if (irp == nullptr) {
                std::lock_guard foreign(ForeignIrps().Lock);
                for (auto &[p, record] : ForeignIrps().Records)
                    if (record.get() == extra)
                        irp = p;
            }
        }
        visit(extra, irp);
    }
    return existing;
}

size_t LiveIrps() {
    return g_liveIrps.load();
}

void MarkNextPendingBySystem(PIRP irp) {
    IoGetNextIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    ExtraOf(irp)->MarkedBySystem |= LocationBit(irp->CurrentLocation - 1);
}

NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR *information) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    ExtraOf(irp)->IoManagerOwned = true;
    QueueThreadIrp(irp);
    NTSTATUS status = CallAndFinish(device, irp);
    if (status == STATUS_PENDING)
        status = iosb.Status;
    if (information)
        *information = iosb.Information;
    return status;
}

} // namespace winsim::io

extern "C" {

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    return AllocateIrp(StackSize, NonPagedPool);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                  PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel) {
    auto *ex = static_cast<CompletionEx *>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CompletionEx), kCompletionExTag));
    if (ex == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ObfReferenceObject(DeviceObject);
    *ex = {CompletionRoutine, Context, DeviceObject,
           static_cast<UCHAR>((InvokeOnSuccess ? SL_INVOKE_ON_SUCCESS : 0) |
                              (InvokeOnError ? SL_INVOKE_ON_ERROR : 0) |
                              (InvokeOnCancel ? SL_INVOKE_ON_CANCEL : 0))};
    // Always called, so the reference is dropped whatever the outcome.
    IoSetCompletionRoutine(Irp, RunCompletionEx, ex, TRUE, TRUE, TRUE);
    return STATUS_SUCCESS;
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    if (StackSize < 1 || PacketSize < IoSizeOfIrp(StackSize))
        Violation("IoInitializeIrp with a packet too small for its stack locations", Irp,
                  PacketSize);
    InitializeIrp(Irp, StackSize, 0);
    auto extra = std::make_unique<IrpExtra>();
    extra->Magic = kIrpMagic;
    extra->Holds = 1; // the driver's memory: never freed by the I/O manager
    extra->Foreign = true;
    AddLive(extra.get());
    std::lock_guard guard(ForeignIrps().Lock);
    auto &record = ForeignIrps().Records[Irp];
    if (record != nullptr)
        RemoveLive(record.get());
    record = std::move(extra);
}

VOID IoFreeIrp(PIRP Irp) {
    IrpExtra *extra = ExtraOf(Irp);
    if (extra->Foreign)
        Violation("IoFreeIrp on an IRP the driver initialised in its own memory", Irp);
    if (extra->Outstanding)
        Violation("IoFreeIrp on an IRP still in use (sent and not yet completed back)", Irp);
    if (extra->Queued)
        Violation("IoFreeIrp on an IRP still queued to its thread", Irp);
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST))
        Violation("IoFreeIrp on an IRP with a cancel routine set", Irp);
    FreeIrp(Irp);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    IrpExtra *extra = ExtraOf(Irp);
    if (extra->Outstanding || extra->Queued)
        Violation("IoReuseIrp on an IRP still in use", Irp);
    InitializeIrp(Irp, Irp->StackCount, Irp->AllocationFlags);
    Irp->IoStatus.Status = Iostatus;
    extra->PendingSeen = 0;
    extra->MarkedBySystem = 0;
    extra->Sent = false;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    IrpExtra *extra = ExtraOf(Irp);
    if (extra->FreeRequested)
        Violation("IoCallDriver with an IRP already freed", Irp);
    // The first send of a Plug and Play or power request a driver built: a stack that does not
    // handle it must leave the status a request nobody handled has.
    if (!std::exchange(extra->Sent, true)) {
        extra->SentAt.store(SteadyNow());
        UCHAR major = IoGetNextIrpStackLocation(Irp)->MajorFunction;
        if ((major == IRP_MJ_PNP || major == IRP_MJ_POWER) &&
            Irp->IoStatus.Status != STATUS_NOT_SUPPORTED)
            Violation("a Plug and Play or power request sent without its status set to "
                      "STATUS_NOT_SUPPORTED first",
                      Irp, static_cast<ULONG_PTR>(Irp->IoStatus.Status));
    }
    IoSetNextIrpStackLocation(Irp);
    if (Irp->CurrentLocation <= 0)
        BugCheck(winsim::NO_MORE_IRP_STACK_LOCATIONS,
                 "IoCallDriver with no stack location left for the device",
                 reinterpret_cast<ULONG_PTR>(Irp));
    int location = Irp->CurrentLocation;
    uint64_t bit = LocationBit(location);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    // A location reused by a driver that skipped its own is counted once.
    if (bit && stack->CompletionRoutine && !(extra->RoutineCounted.fetch_or(bit) & bit))
        CountRoutine(stack->CompletionRoutine, true);
    extra->Passed &= ~bit;
    extra->PendingSeen &= ~bit;
    extra->ReturnedPending &= ~bit;
    extra->Forced &= ~bit;
    extra->Outstanding = true;
    ++extra->Holds;

    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    if (winsim::trace::On(winsim::TraceIo))
        winsim::trace::Line(winsim::TraceIo, "send %s to %s (irp %p)",
                            winsim::io::DescribeRequest(stack).c_str(),
                            winsim::io::DeviceText(DeviceObject).c_str(), static_cast<void *>(Irp));
    winsim::ke::ThreadState &state = winsim::ke::Current();
    KIRQL irql = state.Irql;
    int spinLocks = state.SpinLocksHeld;
    extra->InDispatch |= bit;
    NTSTATUS status = dispatch(DeviceObject, Irp);
    extra->InDispatch &= ~bit;
    if (extra->FreeRequested.load())
        CheckUntouchedAfterCompletion(Irp, status, dispatch);
    if (extra->Forced & bit)
        status = STATUS_PENDING; // the completion was made to come later
    if (state.Irql != irql || state.SpinLocksHeld != spinLocks) {
        std::string rule = "dispatch routine " + RoutineName(reinterpret_cast<void *>(dispatch)) +
                           " returned at a changed IRQL or holding a spin lock";
        BugCheck(winsim::IRQL_NOT_LESS_OR_EQUAL, rule.c_str(), irql, state.Irql,
                 reinterpret_cast<ULONG_PTR>(Irp));
    }
    if (status == STATUS_PENDING) {
        extra->ReturnedPending |= bit;
        CheckPendingMarked(Irp, extra, bit);
    } else if (extra->Passed & bit) {
        CheckReturnedStatus(Irp, extra, location, status, dispatch);
    }
    extra->MarkedBySystem &= ~bit;
    Release(extra);
    return status;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    IrpExtra *extra = ExtraOf(Irp);
    if (extra->FreeRequested || Irp->CurrentLocation > Irp->StackCount + 1)
        BugCheck(winsim::MULTIPLE_IRP_COMPLETE_REQUESTS, "IRP completed twice",
                 reinterpret_cast<ULONG_PTR>(Irp));
    if (winsim::trace::On(winsim::TraceIo))
        TraceCompletion(Irp);
    CheckCompletion(Irp);
    uint64_t completing = LocationBit(Irp->CurrentLocation);
    if (completing && (extra->InDispatch & completing) && DrawForcedPending()) {
        IoMarkIrpPending(Irp);
        extra->Forced |= completing;
        ForcedCompletions().Queue([Irp] { winsim::io::CompleteWalk(Irp); });
        return;
    }
    winsim::io::CompleteWalk(Irp);
}

} // extern "C"

namespace winsim::io {

// Walks up from the completing driver's location: each location holds the routine the driver
// above set when it passed the IRP down.
void CompleteWalk(PIRP Irp) {
    IrpExtra *extra = ExtraOf(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    for (; Irp->CurrentLocation <= Irp->StackCount + 1;
         ++stack, IoSkipCurrentIrpStackLocation(Irp)) {
        uint64_t bit = LocationBit(Irp->CurrentLocation - 1);
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        if (Irp->PendingReturned)
            extra->PendingSeen |= bit;
        if (bit)
            extra->PassedStatus[Irp->CurrentLocation - 1] = Irp->IoStatus.Status;
        extra->Passed |= bit;
        CheckPendingMarked(Irp, extra, bit);
        NTSTATUS status = Irp->IoStatus.Status;
        UCHAR control = stack->Control;
        bool invoke =
            (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
            (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
            (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        if (bit && (extra->RoutineCounted.fetch_and(~bit) & bit))
            CountRoutine(routine, false);
        stack->MinorFunction = 0;
        stack->Flags = 0;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        if (invoke && routine) {
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // The routine's owner may take the IRP back and free it at once (another thread
            // waiting on an event the routine sets): from here the IRP may be gone.
            extra->Outstanding = false;
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return; // a later completion by the owner resumes from here
            extra = ExtraOf(Irp);
            extra->Outstanding = true;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    extra->Outstanding = false;
    if (!extra->IoManagerOwned)
        Violation("an IRP allocated by a driver was completed to the top; its completion routine "
                  "must return STATUS_MORE_PROCESSING_REQUIRED and free it",
                  Irp);
    auto *requesterThread = reinterpret_cast<PKTHREAD>(Irp->Tail.Overlay.Thread);
    bool elsewhere = requesterThread != nullptr && requesterThread != KeGetCurrentThread();
    if (Handoff *requester = extra->Requester) {
        if (elsewhere) {
            KeSetEvent(&requester->Arrived, IO_NO_INCREMENT, FALSE); // it finishes the request
            return;
        }
        requester->FinishedHere = true;
    } else if (elsewhere && ke::QueueApcToWaitingThread(requesterThread, FinishRequestApc, Irp)) {
        return;
    }
    FinishRequest(Irp);
}

void QueueCompletionApc(PKTHREAD requester, PIO_APC_ROUTINE routine, PVOID context,
                        PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information) {
    // A thread that has ended never runs it, as on Windows.
    ke::QueueUserApc(requester, RunCompletionApc, reinterpret_cast<PVOID>(routine), context, iosb,
                     iosb, status, information);
}

NTSTATUS CallAndFinish(PDEVICE_OBJECT device, PIRP irp) {
    Handoff handoff;
    KeInitializeEvent(&handoff.Arrived, NotificationEvent, FALSE);
    ExtraOf(irp)->Requester = &handoff;
    NTSTATUS status = IofCallDriver(device, irp);
    if (!handoff.FinishedHere) {
        KeWaitForSingleObject(&handoff.Arrived, Executive, KernelMode, FALSE, nullptr);
        FinishRequest(irp);
    }
    return status;
}

} // namespace winsim::io
