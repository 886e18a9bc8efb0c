// The test drivers' power handling, one copy for all: passing a power request on, and the power
// policy a driver owns for its stack (TestBus's bus device, TestFunc's function device). The
// policy owner follows the system at the device state the stack's capabilities name for each
// system state, powering up after the drivers below it and down before them, as Windows expects
// of the driver that owns a stack's power policy.
#pragma once

#include <ntddk.h>

namespace testdrv {

// Passes a power request down as it came, letting the next one of its kind go.
inline NTSTATUS PassPowerDown(PDEVICE_OBJECT lower, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

struct PowerPolicy {
    PDEVICE_OBJECT Self;  // the policy owner's device
    PDEVICE_OBJECT Pdo;   // the stack's PDO, which device power requests are sent to
    PDEVICE_OBJECT Lower; // the next driver down
    DEVICE_POWER_STATE DevicePower;
    DEVICE_POWER_STATE DeviceStates[PowerSystemMaximum]; // from the stack's capabilities
};

inline VOID StartPowerPolicy(PowerPolicy *policy, PDEVICE_OBJECT self, PDEVICE_OBJECT pdo,
                             PDEVICE_OBJECT lower) {
    RtlZeroMemory(policy, sizeof(*policy));
    policy->Self = self;
    policy->Pdo = pdo;
    policy->Lower = lower;
    policy->DevicePower = PowerDeviceD0;
}

// Keeps the device states of the stack's capabilities, as a capabilities query brought them back.
inline VOID KeepDeviceStates(PowerPolicy *policy, const DEVICE_CAPABILITIES *capabilities) {
    RtlCopyMemory(policy->DeviceStates, capabilities->DeviceState, sizeof(policy->DeviceStates));
}

namespace power_detail {

inline DEVICE_POWER_STATE DeviceStateFor(PowerPolicy *policy, SYSTEM_POWER_STATE system) {
    if (system == PowerSystemWorking)
        return PowerDeviceD0;
    DEVICE_POWER_STATE state = policy->DeviceStates[system];
    return state == PowerDeviceUnspecified ? PowerDeviceD3 : state;
}

inline VOID DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                            PIO_STATUS_BLOCK status) {
    auto systemIrp = static_cast<PIRP>(context);
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Status = status->Status;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

inline NTSTATUS SystemPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *policy = static_cast<PowerPolicy *>(context);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        POWER_STATE state;
        state.DeviceState = DeviceStateFor(
            policy, IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState);
        if (NT_SUCCESS(PoRequestPowerIrp(policy->Pdo, IRP_MN_SET_POWER, state, DevicePowerDone, irp,
                                         nullptr)))
            return STATUS_MORE_PROCESSING_REQUIRED; // completed when the device state is set
    }
    PoStartNextPowerIrp(irp);
    return STATUS_CONTINUE_COMPLETION;
}

inline NTSTATUS PowerUpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    auto *policy = static_cast<PowerPolicy *>(context);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State;
        PoSetPowerState(policy->Self, DevicePowerState, state);
        policy->DevicePower = state.DeviceState;
    }
    PoStartNextPowerIrp(irp);
    return STATUS_CONTINUE_COMPLETION;
}

} // namespace power_detail

// A power request on the policy owner's device.
inline NTSTATUS DispatchOwnedPower(PowerPolicy *policy, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.Type == SystemPowerState) {
            // The system state goes down first; the device state follows when it comes back.
            IoMarkIrpPending(irp);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, power_detail::SystemPowerDone, policy, TRUE, TRUE, TRUE);
            PoCallDriver(policy->Lower, irp);
            return STATUS_PENDING;
        }
        POWER_STATE state = stack->Parameters.Power.State;
        if (state.DeviceState < policy->DevicePower) {
            // Powering up: the lower drivers first.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, power_detail::PowerUpDone, policy, TRUE, TRUE, TRUE);
            return PoCallDriver(policy->Lower, irp);
        }
        PoSetPowerState(policy->Self, DevicePowerState, state);
        policy->DevicePower = state.DeviceState;
        irp->IoStatus.Status = STATUS_SUCCESS;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    return PassPowerDown(policy->Lower, irp);
}

} // namespace testdrv
