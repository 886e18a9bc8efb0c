// How the test drivers name the Plug and Play and power requests they log, so that tests can
// read the sequences back from the debug output. One request is one line:
//   <driver>: <device> <MINOR> [<detail>]
// with the minor name without its IRP_MN_ prefix, and as detail the ID, text or relation type
// asked for, the capabilities' preset fields, or the power state (S0-S5, D0-D3).
#pragma once

#include <ntddk.h>
#include <ntstrsafe.h>

namespace testdrv {

inline const char *PnpMinorName(UCHAR minor) {
    switch (minor) {
        case IRP_MN_START_DEVICE:
            return "START_DEVICE";
        case IRP_MN_QUERY_REMOVE_DEVICE:
            return "QUERY_REMOVE_DEVICE";
        case IRP_MN_REMOVE_DEVICE:
            return "REMOVE_DEVICE";
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return "CANCEL_REMOVE_DEVICE";
        case IRP_MN_STOP_DEVICE:
            return "STOP_DEVICE";
        case IRP_MN_QUERY_STOP_DEVICE:
            return "QUERY_STOP_DEVICE";
        case IRP_MN_CANCEL_STOP_DEVICE:
            return "CANCEL_STOP_DEVICE";
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            return "QUERY_DEVICE_RELATIONS";
        case IRP_MN_QUERY_INTERFACE:
            return "QUERY_INTERFACE";
        case IRP_MN_QUERY_CAPABILITIES:
            return "QUERY_CAPABILITIES";
        case IRP_MN_QUERY_RESOURCES:
            return "QUERY_RESOURCES";
        case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
            return "QUERY_RESOURCE_REQUIREMENTS";
        case IRP_MN_QUERY_DEVICE_TEXT:
            return "QUERY_DEVICE_TEXT";
        case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
            return "FILTER_RESOURCE_REQUIREMENTS";
        case IRP_MN_READ_CONFIG:
            return "READ_CONFIG";
        case IRP_MN_WRITE_CONFIG:
            return "WRITE_CONFIG";
        case IRP_MN_EJECT:
            return "EJECT";
        case IRP_MN_SET_LOCK:
            return "SET_LOCK";
        case IRP_MN_QUERY_ID:
            return "QUERY_ID";
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            return "QUERY_PNP_DEVICE_STATE";
        case IRP_MN_QUERY_BUS_INFORMATION:
            return "QUERY_BUS_INFORMATION";
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
            return "DEVICE_USAGE_NOTIFICATION";
        case IRP_MN_SURPRISE_REMOVAL:
            return "SURPRISE_REMOVAL";
        case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
            return "QUERY_LEGACY_BUS_INFORMATION";
        case IRP_MN_DEVICE_ENUMERATED:
            return "DEVICE_ENUMERATED";
        default:
            return nullptr;
    }
}

inline const char *IdTypeName(BUS_QUERY_ID_TYPE type) {
    switch (type) {
        case BusQueryDeviceID:
            return "DeviceID";
        case BusQueryHardwareIDs:
            return "HardwareIDs";
        case BusQueryCompatibleIDs:
            return "CompatibleIDs";
        case BusQueryInstanceID:
            return "InstanceID";
        case BusQueryDeviceSerialNumber:
            return "DeviceSerialNumber";
        case BusQueryContainerID:
            return "ContainerID";
        default:
            return "?";
    }
}

inline const char *RelationName(DEVICE_RELATION_TYPE type) {
    switch (type) {
        case BusRelations:
            return "BusRelations";
        case EjectionRelations:
            return "EjectionRelations";
        case PowerRelations:
            return "PowerRelations";
        case RemovalRelations:
            return "RemovalRelations";
        case TargetDeviceRelation:
            return "TargetDeviceRelation";
        case SingleBusRelations:
            return "SingleBusRelations";
        case TransportRelations:
            return "TransportRelations";
        default:
            return "?";
    }
}

// The minor name and its detail for a Plug and Play request.
inline void DescribePnp(PIO_STACK_LOCATION stack, PSTR text, size_t size) {
    const char *name = PnpMinorName(stack->MinorFunction);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID:
            RtlStringCbPrintfA(text, size, "%s %s", name,
                               IdTypeName(stack->Parameters.QueryId.IdType));
            return;
        case IRP_MN_QUERY_DEVICE_TEXT:
            RtlStringCbPrintfA(text, size, "%s %s", name,
                               stack->Parameters.QueryDeviceText.DeviceTextType ==
                                       DeviceTextDescription
                                   ? "Description"
                                   : "LocationInformation");
            return;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            RtlStringCbPrintfA(text, size, "%s %s", name,
                               RelationName(stack->Parameters.QueryDeviceRelations.Type));
            return;
        case IRP_MN_QUERY_CAPABILITIES: {
            // What the sender preset: drivers rely on it (Version, Size) or keep it (the rest).
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            RtlStringCbPrintfA(text, size, "%s Version=%u Size=%u Address=%08X UINumber=%08X", name,
                               caps->Version, caps->Size, caps->Address, caps->UINumber);
            return;
        }
        default:
            if (name)
                RtlStringCbCopyA(text, size, name);
            else
                RtlStringCbPrintfA(text, size, "PNP_0x%02X", stack->MinorFunction);
            return;
    }
}

inline const char *PowerMinorName(UCHAR minor) {
    switch (minor) {
        case IRP_MN_WAIT_WAKE:
            return "WAIT_WAKE";
        case IRP_MN_POWER_SEQUENCE:
            return "POWER_SEQUENCE";
        case IRP_MN_SET_POWER:
            return "SET_POWER";
        case IRP_MN_QUERY_POWER:
            return "QUERY_POWER";
        default:
            return nullptr;
    }
}

// The minor name and, for set and query, the state: S0-S5 or D0-D3.
inline void DescribePower(PIO_STACK_LOCATION stack, PSTR text, size_t size) {
    const char *name = PowerMinorName(stack->MinorFunction);
    if (name == nullptr) {
        RtlStringCbPrintfA(text, size, "POWER_0x%02X", stack->MinorFunction);
        return;
    }
    if (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER) {
        RtlStringCbCopyA(text, size, name);
        return;
    }
    if (stack->Parameters.Power.Type == SystemPowerState)
        RtlStringCbPrintfA(text, size, "%s S%d", name,
                           (int)stack->Parameters.Power.State.SystemState - 1);
    else
        RtlStringCbPrintfA(text, size, "%s D%d", name,
                           (int)stack->Parameters.Power.State.DeviceState - 1);
}

} // namespace testdrv
