// Power requests drivers ask the power manager for, and the states they report.
#include <kernel/contract/pnp.h>

#include <kernel/contract/trace.h>

#include <winsim/io.h>

#include <map>

namespace winsim::pnp {

namespace {

// Held just long enough to read or change g_deviceStates; PoSetPowerState copies the old value out
// and traces after letting go.
std::mutex g_lock;
std::map<PDEVICE_OBJECT, POWER_STATE> g_deviceStates;

// One per request sent: PoRequestPowerIrp allocates it and PowerRequestDone deletes it. Target
// stays referenced for that whole time.
struct PowerRequest {
    PDEVICE_OBJECT Target; // the device the caller named
    UCHAR Minor;
    POWER_STATE State;
    PREQUEST_POWER_COMPLETE Callback;
    PVOID Context;
};

NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *request = static_cast<PowerRequest *>(context);
    if (trace::On(TracePower))
        trace::Line(TracePower, "power request %s %s for %s completed: %s",
                    io::PowerMinorName(request->Minor),
                    io::PowerStateText(request->Minor == IRP_MN_WAIT_WAKE ? SystemPowerState
                                                                          : DevicePowerState,
                                       request->State)
                        .c_str(),
                    io::DeviceText(request->Target).c_str(),
                    StatusText(irp->IoStatus.Status).c_str());
    if (request->Callback)
        request->Callback(request->Target, request->Minor, request->State, request->Context,
                          &irp->IoStatus);
    ObfDereferenceObject(request->Target);
    delete request;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

ke::WorkQueue &PowerWorker() {
    // Never destroyed: the worker thread may outlive static destruction.
    static auto *worker = new ke::WorkQueue;
    return *worker;
}

void ResetPowerStates() {
    std::lock_guard guard(g_lock);
    g_deviceStates.clear();
}

DEVICE_POWER_STATE ReportedDevicePower(PDEVICE_OBJECT device) {
    std::lock_guard guard(g_lock);
    // A find rather than an index, so that asking about a device adds no entry for it.
    auto found = g_deviceStates.find(device);
    return found == g_deviceStates.end() ? PowerDeviceUnspecified : found->second.DeviceState;
}

} // namespace winsim::pnp

extern "C" {

// A device that set DO_POWER_PAGABLE gets its power requests at PASSIVE_LEVEL: one sent at a
// raised IRQL is passed on by the power manager's worker, and is pending meanwhile.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL || !(DeviceObject->Flags & DO_POWER_PAGABLE))
        return IofCallDriver(DeviceObject, Irp);
    // Done before queueing, since the worker may pass the IRP on and see it completed before this
    // function returns; the IRP isn't touched after that.
    winsim::io::MarkNextPendingBySystem(Irp);
    winsim::pnp::PowerWorker().Queue([DeviceObject, Irp] { IofCallDriver(DeviceObject, Irp); });
    return STATUS_PENDING;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    if (winsim::trace::On(winsim::TracePower))
        winsim::trace::Line(
            winsim::TracePower, "PoRequestPowerIrp %s %s for %s",
            winsim::io::PowerMinorName(MinorFunction),
            winsim::io::PowerStateText(
                MinorFunction == IRP_MN_WAIT_WAKE ? SystemPowerState : DevicePowerState, PowerState)
                .c_str(),
            winsim::io::DeviceText(DeviceObject).c_str());
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // One location more than the stack needs: the power manager's own, for its completion.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    if (!irp) {
        ObfDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoSetNextIrpStackLocation(irp);
    auto *request = new winsim::pnp::PowerRequest{DeviceObject, MinorFunction, PowerState,
                                                  CompletionFunction, Context};
    ObfReferenceObject(DeviceObject);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    IoSetCompletionRoutine(irp, winsim::pnp::PowerRequestDone, request, TRUE, TRUE, TRUE);
    if (Irp)
        *Irp = irp;
    PoCallDriver(top, irp);
    ObfDereferenceObject(top);
    return STATUS_PENDING;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE previous;
    {
        std::lock_guard guard(winsim::pnp::g_lock);
        POWER_STATE &recorded = winsim::pnp::g_deviceStates[DeviceObject];
        previous = recorded;
        if (Type == DevicePowerState)
            recorded = State;
    }
    if (winsim::trace::On(winsim::TracePower))
        winsim::trace::Line(winsim::TracePower, "PoSetPowerState %s %s (was %s)",
                            winsim::io::DeviceText(DeviceObject).c_str(),
                            winsim::io::PowerStateText(Type, State).c_str(),
                            winsim::io::PowerStateText(DevicePowerState, previous).c_str());
    return previous;
}

} // extern "C"
