// Names of request codes and a request's one-line description, as traces print them.
#include <ntddser.h>
#include <winsim/io.h>
#include <winsim/trace.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace winsim::io {

// Turns request codes and their parameters into text for traces. The lookup functions map a code
// to its constant's name through NAMED, which stringizes its argument unexpanded, and give null
// for a code they don't list. DescribeRequest starts from the major code, lets that choose how the
// minor code and parameters are read, and uses Named and NamedValue to replace a null name with
// the number. The lookups return string literals, so nothing has to be freed.
#define NAMED(code)                                                                                \
    case code:                                                                                     \
        return #code

// A caller that prints the result must handle null first, as Named does.
const char *MajorFunctionName(UCHAR major) {
    switch (major) {
        NAMED(IRP_MJ_CREATE);
        NAMED(IRP_MJ_CREATE_NAMED_PIPE);
        NAMED(IRP_MJ_CLOSE);
        NAMED(IRP_MJ_READ);
        NAMED(IRP_MJ_WRITE);
        NAMED(IRP_MJ_QUERY_INFORMATION);
        NAMED(IRP_MJ_SET_INFORMATION);
        NAMED(IRP_MJ_QUERY_EA);
        NAMED(IRP_MJ_SET_EA);
        NAMED(IRP_MJ_FLUSH_BUFFERS);
        NAMED(IRP_MJ_QUERY_VOLUME_INFORMATION);
        NAMED(IRP_MJ_SET_VOLUME_INFORMATION);
        NAMED(IRP_MJ_DIRECTORY_CONTROL);
        NAMED(IRP_MJ_FILE_SYSTEM_CONTROL);
        NAMED(IRP_MJ_DEVICE_CONTROL);
        NAMED(IRP_MJ_INTERNAL_DEVICE_CONTROL);
        NAMED(IRP_MJ_SHUTDOWN);
        NAMED(IRP_MJ_LOCK_CONTROL);
        NAMED(IRP_MJ_CLEANUP);
        NAMED(IRP_MJ_CREATE_MAILSLOT);
        NAMED(IRP_MJ_QUERY_SECURITY);
        NAMED(IRP_MJ_SET_SECURITY);
        NAMED(IRP_MJ_POWER);
        NAMED(IRP_MJ_SYSTEM_CONTROL);
        NAMED(IRP_MJ_DEVICE_CHANGE);
        NAMED(IRP_MJ_QUERY_QUOTA);
        NAMED(IRP_MJ_SET_QUOTA);
        NAMED(IRP_MJ_PNP);
        default:
            return nullptr;
    }
}

// Valid only under IRP_MJ_PNP. Minor codes are reused between major codes: 0 is
// IRP_MN_START_DEVICE here and IRP_MN_WAIT_WAKE in PowerMinorName.
const char *PnpMinorName(UCHAR minor) {
    switch (minor) {
        NAMED(IRP_MN_START_DEVICE);
        NAMED(IRP_MN_QUERY_REMOVE_DEVICE);
        NAMED(IRP_MN_REMOVE_DEVICE);
        NAMED(IRP_MN_CANCEL_REMOVE_DEVICE);
        NAMED(IRP_MN_STOP_DEVICE);
        NAMED(IRP_MN_QUERY_STOP_DEVICE);
        NAMED(IRP_MN_CANCEL_STOP_DEVICE);
        NAMED(IRP_MN_QUERY_DEVICE_RELATIONS);
        NAMED(IRP_MN_QUERY_INTERFACE);
        NAMED(IRP_MN_QUERY_CAPABILITIES);
        NAMED(IRP_MN_QUERY_RESOURCES);
        NAMED(IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
        NAMED(IRP_MN_QUERY_DEVICE_TEXT);
        NAMED(IRP_MN_FILTER_RESOURCE_REQUIREMENTS);
        NAMED(IRP_MN_READ_CONFIG);
        NAMED(IRP_MN_WRITE_CONFIG);
        NAMED(IRP_MN_EJECT);
        NAMED(IRP_MN_SET_LOCK);
        NAMED(IRP_MN_QUERY_ID);
        NAMED(IRP_MN_QUERY_PNP_DEVICE_STATE);
        NAMED(IRP_MN_QUERY_BUS_INFORMATION);
        NAMED(IRP_MN_DEVICE_USAGE_NOTIFICATION);
        NAMED(IRP_MN_SURPRISE_REMOVAL);
        NAMED(IRP_MN_QUERY_LEGACY_BUS_INFORMATION);
        NAMED(IRP_MN_DEVICE_ENUMERATED);
        default:
            return nullptr;
    }
}

// Valid only under IRP_MJ_POWER, for the same reason.
const char *PowerMinorName(UCHAR minor) {
    switch (minor) {
        NAMED(IRP_MN_WAIT_WAKE);
        NAMED(IRP_MN_POWER_SEQUENCE);
        NAMED(IRP_MN_SET_POWER);
        NAMED(IRP_MN_QUERY_POWER);
        default:
            return nullptr;
    }
}

const char *RelationTypeName(DEVICE_RELATION_TYPE type) {
    switch (type) {
        NAMED(BusRelations);
        NAMED(EjectionRelations);
        NAMED(PowerRelations);
        NAMED(RemovalRelations);
        NAMED(TargetDeviceRelation);
        NAMED(SingleBusRelations);
        NAMED(TransportRelations);
        default:
            return nullptr;
    }
}

const char *IdTypeName(BUS_QUERY_ID_TYPE type) {
    switch (type) {
        NAMED(BusQueryDeviceID);
        NAMED(BusQueryHardwareIDs);
        NAMED(BusQueryCompatibleIDs);
        NAMED(BusQueryInstanceID);
        NAMED(BusQueryDeviceSerialNumber);
        NAMED(BusQueryContainerID);
        default:
            return nullptr;
    }
}

#undef NAMED

// The type says which member of the POWER_STATE union is meant, so it must match the way the state
// was stored.
std::string PowerStateText(POWER_STATE_TYPE type, POWER_STATE state) {
    int value = type == SystemPowerState ? static_cast<int>(state.SystemState)
                                         : static_cast<int>(state.DeviceState);
    int top = type == SystemPowerState ? static_cast<int>(PowerSystemShutdown)
                                       : static_cast<int>(PowerDeviceD3);
    char text[24];
    const char letter = type == SystemPowerState ? 'S' : 'D';
    // Zero is the unspecified state in both enumerations and has no S or D number.
    if (value == 0)
        return "unspecified";
    // The enumerations start their real states at 1, so the number printed is one less:
    // PowerSystemWorking is 1 and gives S0, PowerSystemShutdown is 6 and gives S5, PowerDeviceD3
    // is 4 and gives D3. A value out of range is shown unshifted in brackets, so a system state of
    // 7 gives S(7).
    if (value >= 1 && value <= top)
        std::snprintf(text, sizeof text, "%c%d", letter, value - 1);
    else
        std::snprintf(text, sizeof text, "%c(%d)", letter, value);
    return text;
}

namespace {

// A code without a name, as a name would stand: "IRP_MJ_0x1C".
std::string Named(const char *name, const char *prefix, UCHAR code) {
    if (name)
        return name;
    // Room for the longest result used here, a prefix of 7 characters, 4 for the number and the
    // terminator. A much longer prefix would be cut short by snprintf.
    char text[24];
    std::snprintf(text, sizeof text, "%s0x%02X", prefix, code);
    return text;
}

// The counterpart of Named for enumerations, with a plain decimal fallback: a relation type of 9
// without a name gives "9". The cast lets one template serve both enumeration types.
template <typename T> std::string NamedValue(const char *name, T value) {
    if (name)
        return name;
    return std::to_string(static_cast<long long>(value));
}

} // namespace

// The serial control codes, and those the programs that drive a device named for its traces.
struct ControlCodeNames {
    std::mutex Lock;
    std::map<ULONG, std::string> Names{
        {IOCTL_SERIAL_SET_BAUD_RATE, "IOCTL_SERIAL_SET_BAUD_RATE"},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, "IOCTL_SERIAL_SET_QUEUE_SIZE"},
        {IOCTL_SERIAL_SET_LINE_CONTROL, "IOCTL_SERIAL_SET_LINE_CONTROL"},
        {IOCTL_SERIAL_SET_BREAK_ON, "IOCTL_SERIAL_SET_BREAK_ON"},
        {IOCTL_SERIAL_SET_BREAK_OFF, "IOCTL_SERIAL_SET_BREAK_OFF"},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, "IOCTL_SERIAL_IMMEDIATE_CHAR"},
        {IOCTL_SERIAL_SET_TIMEOUTS, "IOCTL_SERIAL_SET_TIMEOUTS"},
        {IOCTL_SERIAL_GET_TIMEOUTS, "IOCTL_SERIAL_GET_TIMEOUTS"},
        {IOCTL_SERIAL_SET_DTR, "IOCTL_SERIAL_SET_DTR"},
        {IOCTL_SERIAL_CLR_DTR, "IOCTL_SERIAL_CLR_DTR"},
        {IOCTL_SERIAL_RESET_DEVICE, "IOCTL_SERIAL_RESET_DEVICE"},
        {IOCTL_SERIAL_SET_RTS, "IOCTL_SERIAL_SET_RTS"},
        {IOCTL_SERIAL_CLR_RTS, "IOCTL_SERIAL_CLR_RTS"},
        {IOCTL_SERIAL_SET_XOFF, "IOCTL_SERIAL_SET_XOFF"},
        {IOCTL_SERIAL_SET_XON, "IOCTL_SERIAL_SET_XON"},
        {IOCTL_SERIAL_GET_WAIT_MASK, "IOCTL_SERIAL_GET_WAIT_MASK"},
        {IOCTL_SERIAL_SET_WAIT_MASK, "IOCTL_SERIAL_SET_WAIT_MASK"},
        {IOCTL_SERIAL_WAIT_ON_MASK, "IOCTL_SERIAL_WAIT_ON_MASK"},
        {IOCTL_SERIAL_PURGE, "IOCTL_SERIAL_PURGE"},
        {IOCTL_SERIAL_GET_BAUD_RATE, "IOCTL_SERIAL_GET_BAUD_RATE"},
        {IOCTL_SERIAL_GET_LINE_CONTROL, "IOCTL_SERIAL_GET_LINE_CONTROL"},
        {IOCTL_SERIAL_GET_CHARS, "IOCTL_SERIAL_GET_CHARS"},
        {IOCTL_SERIAL_SET_CHARS, "IOCTL_SERIAL_SET_CHARS"},
        {IOCTL_SERIAL_GET_HANDFLOW, "IOCTL_SERIAL_GET_HANDFLOW"},
        {IOCTL_SERIAL_SET_HANDFLOW, "IOCTL_SERIAL_SET_HANDFLOW"},
        {IOCTL_SERIAL_GET_MODEMSTATUS, "IOCTL_SERIAL_GET_MODEMSTATUS"},
        {IOCTL_SERIAL_GET_COMMSTATUS, "IOCTL_SERIAL_GET_COMMSTATUS"},
        {IOCTL_SERIAL_XOFF_COUNTER, "IOCTL_SERIAL_XOFF_COUNTER"},
        {IOCTL_SERIAL_GET_PROPERTIES, "IOCTL_SERIAL_GET_PROPERTIES"},
        {IOCTL_SERIAL_GET_DTRRTS, "IOCTL_SERIAL_GET_DTRRTS"},
        {IOCTL_SERIAL_LSRMST_INSERT, "IOCTL_SERIAL_LSRMST_INSERT"},
        {IOCTL_SERIAL_CONFIG_SIZE, "IOCTL_SERIAL_CONFIG_SIZE"},
        {IOCTL_SERIAL_GET_COMMCONFIG, "IOCTL_SERIAL_GET_COMMCONFIG"},
        {IOCTL_SERIAL_SET_COMMCONFIG, "IOCTL_SERIAL_SET_COMMCONFIG"},
        {IOCTL_SERIAL_GET_STATS, "IOCTL_SERIAL_GET_STATS"},
        {IOCTL_SERIAL_CLEAR_STATS, "IOCTL_SERIAL_CLEAR_STATS"},
        {IOCTL_SERIAL_GET_MODEM_CONTROL, "IOCTL_SERIAL_GET_MODEM_CONTROL"},
        {IOCTL_SERIAL_SET_MODEM_CONTROL, "IOCTL_SERIAL_SET_MODEM_CONTROL"},
        {IOCTL_SERIAL_SET_FIFO_CONTROL, "IOCTL_SERIAL_SET_FIFO_CONTROL"},
        {IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION, "IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION"},
        {IOCTL_SERIAL_SET_INTERVAL_TIMER_RESOLUTION, "IOCTL_SERIAL_SET_INTERVAL_TIMER_RESOLUTION"},
        {IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, "IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE"},
        {IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, "IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE"},
        {IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, "IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS"},
        {IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, "IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS"},
    };
};

ControlCodeNames &CodeNames() {
    static auto *names = new ControlCodeNames; // never destroyed: traces may come at exit
    return *names;
}

std::string ControlCodeText(ULONG code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    ControlCodeNames &names = CodeNames();
    std::lock_guard guard(names.Lock);
    auto found = names.Names.find(code);
    return found == names.Names.end() ? hex : found->second + " " + hex;
}

std::string DescribeRequest(const IO_STACK_LOCATION *stack) {
    std::string text =
        Named(MajorFunctionName(stack->MajorFunction), "IRP_MJ_", stack->MajorFunction);
    char detail[96] = "";
    const auto &p = stack->Parameters;
    switch (stack->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            text += " " + ControlCodeText(p.DeviceIoControl.IoControlCode);
            std::snprintf(detail, sizeof detail, " (input %u, output %u bytes)",
                          p.DeviceIoControl.InputBufferLength,
                          p.DeviceIoControl.OutputBufferLength);
            break;
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            std::snprintf(detail, sizeof detail, " %u bytes at %lld", p.Read.Length,
                          static_cast<long long>(p.Read.ByteOffset.QuadPart));
            break;
        case IRP_MJ_PNP:
            text +=
                " " + Named(PnpMinorName(stack->MinorFunction), "IRP_MN_", stack->MinorFunction);
            if (stack->MinorFunction == IRP_MN_QUERY_ID)
                text += " " + NamedValue(IdTypeName(p.QueryId.IdType), p.QueryId.IdType);
            else if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS)
                text += " " + NamedValue(RelationTypeName(p.QueryDeviceRelations.Type),
                                         p.QueryDeviceRelations.Type);
            else if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_TEXT)
                text += p.QueryDeviceText.DeviceTextType == DeviceTextDescription
                            ? " DeviceTextDescription"
                            : " DeviceTextLocationInformation";
            break;
        case IRP_MJ_POWER:
            text +=
                " " + Named(PowerMinorName(stack->MinorFunction), "IRP_MN_", stack->MinorFunction);
            if (stack->MinorFunction == IRP_MN_SET_POWER ||
                stack->MinorFunction == IRP_MN_QUERY_POWER) {
                text += " " + PowerStateText(p.Power.Type, p.Power.State);
            } else if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
                POWER_STATE wake;
                wake.SystemState = p.WaitWake.PowerState;
                text += " " + PowerStateText(SystemPowerState, wake);
            }
            break;
        default:
            break;
    }
    return text + detail;
}

} // namespace winsim::io

namespace winsim {

void NameControlCode(uint32_t code, const std::string &name) {
    io::ControlCodeNames &names = io::CodeNames();
    std::lock_guard guard(names.Lock);
    names.Names[code] = name;
}

} // namespace winsim
