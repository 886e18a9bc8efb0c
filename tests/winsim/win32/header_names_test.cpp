// Names of the communications and file headers that portable serial programs use, with the
// values Windows publishes for them: a program that names them builds, and means what it means
// on Windows. Checked when this file compiles.
#include <windows.h>
#include <winioctl.h>
#include <ntddser.h>

#include <ntstatus.h>

namespace {

static_assert(ERROR_CALL_NOT_IMPLEMENTED == 120);
static_assert(ERROR_INVALID_ACCESS == 12 && ERROR_CRC == 23 && ERROR_WRITE_FAULT == 29 &&
              ERROR_READ_FAULT == 30 && ERROR_LOCK_VIOLATION == 33);
static_assert(ERROR_BROKEN_PIPE == 109 && ERROR_OPEN_FAILED == 110 && ERROR_NEGATIVE_SEEK == 131 &&
              ERROR_SEEK_ON_DEVICE == 132 && ERROR_PIPE_BUSY == 231 && ERROR_NO_DATA == 232);
static_assert(ERROR_IO_DEVICE == 1117 && ERROR_SERIAL_NO_DEVICE == 1118 && ERROR_IRQ_BUSY == 1119 &&
              ERROR_MORE_WRITES == 1120 && ERROR_COUNTER_TIMEOUT == 1121);
static_assert(ERROR_DEVICE_REMOVED == 1617 && ERROR_DEVICE_IN_USE == 2404 &&
              ERROR_INVALID_OPERATION == 4317 && ERROR_DEVICE_NOT_AVAILABLE == 4319);
static_assert(IE_BADID == -1 && IE_HARDWARE == -10 && IE_BAUDRATE == -12);
static_assert(FILE_BEGIN == 0 && FILE_CURRENT == 1 && FILE_END == 2);
static_assert(FILE_TYPE_CHAR == 2 && FILE_TYPE_REMOTE == 0x8000);
static_assert(HANDLE_FLAG_INHERIT == 1 && HANDLE_FLAG_PROTECT_FROM_CLOSE == 2);
static_assert(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS == 1 && FILE_SKIP_SET_EVENT_ON_HANDLE == 2);
static_assert(FILE_FLAG_FIRST_PIPE_INSTANCE == 0x00080000 &&
              FILE_FLAG_POSIX_SEMANTICS == 0x01000000);
static_assert(STATUS_SERIAL_MORE_WRITES == 0x40000008 &&
              STATUS_SERIAL_COUNTER_TIMEOUT == 0x4000000C &&
              static_cast<ULONG>(STATUS_SERIAL_NO_DEVICE_INITED) == 0xC0000150u);
static_assert(static_cast<ULONG>(STATUS_DEVICE_NOT_CONNECTED) == 0xC000009Du &&
              static_cast<ULONG>(STATUS_IO_DEVICE_ERROR) == 0xC0000185u &&
              static_cast<ULONG>(STATUS_DEVICE_REMOVED) == 0xC00002B6u);
static_assert(IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION == 0x001B00A0 &&
              IOCTL_SERIAL_SET_INTERVAL_TIMER_RESOLUTION == 0x001B00A4);
static_assert(GUID_DEVINTERFACE_COMPORT.Data1 == 0x86e0d1e0 &&
              GUID_DEVINTERFACE_COMPORT.Data4[7] == 0x73);

} // namespace
