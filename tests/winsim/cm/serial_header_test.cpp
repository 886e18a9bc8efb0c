// <ntddser.h>: the serial control codes carry the function numbers of the serial port interface,
// and its records have the sizes the interface fixes, so that serial drivers and the programs and
// drivers that talk to them agree with Windows' own.
#include <gtest/gtest.h>
#include <wdm.h>

#include <ntddser.h>

#include <cstddef>
#include <set>
#include <string>

namespace {

// Checks the serial control interface as numbers: that each control code is built from the
// expected device type, function number, method and access, that the records have fixed sizes and
// field offsets, and that the handshake masks match the bits they cover. No driver or device runs;
// the tests only compare header constants and layouts with literal values. The codes are checked
// twice, once through a formula over a table and once as a few literals, so a mistake in the
// formula would not hide itself.
TEST(SerialHeaderTest, ControlCodesAreTheSerialInterfacesBufferedCodes) {
    const struct {
        const char *Name;
        ULONG Code;
        // The expected function number, written out by hand and not taken from the code, so the
        // comparison has an independent side.
        ULONG Function;
    } codes[] = {
        {"SET_BAUD_RATE", IOCTL_SERIAL_SET_BAUD_RATE, 1},
        {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, 2},
        {"SET_LINE_CONTROL", IOCTL_SERIAL_SET_LINE_CONTROL, 3},
        {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, 4},
        {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, 5},
        {"IMMEDIATE_CHAR", IOCTL_SERIAL_IMMEDIATE_CHAR, 6},
        {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, 7},
        {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, 8},
        {"SET_DTR", IOCTL_SERIAL_SET_DTR, 9},
        {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, 10},
        {"RESET_DEVICE", IOCTL_SERIAL_RESET_DEVICE, 11},
        {"SET_RTS", IOCTL_SERIAL_SET_RTS, 12},
        {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, 13},
        {"SET_XOFF", IOCTL_SERIAL_SET_XOFF, 14},
        {"SET_XON", IOCTL_SERIAL_SET_XON, 15},
        {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, 16},
        {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, 17},
        {"WAIT_ON_MASK", IOCTL_SERIAL_WAIT_ON_MASK, 18},
        {"PURGE", IOCTL_SERIAL_PURGE, 19},
        {"GET_BAUD_RATE", IOCTL_SERIAL_GET_BAUD_RATE, 20},
        {"GET_LINE_CONTROL", IOCTL_SERIAL_GET_LINE_CONTROL, 21},
        {"GET_CHARS", IOCTL_SERIAL_GET_CHARS, 22},
        {"SET_CHARS", IOCTL_SERIAL_SET_CHARS, 23},
        {"GET_HANDFLOW", IOCTL_SERIAL_GET_HANDFLOW, 24},
        {"SET_HANDFLOW", IOCTL_SERIAL_SET_HANDFLOW, 25},
        {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, 26},
        {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, 27},
        {"XOFF_COUNTER", IOCTL_SERIAL_XOFF_COUNTER, 28},
        {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, 29},
        {"GET_DTRRTS", IOCTL_SERIAL_GET_DTRRTS, 30},
        {"LSRMST_INSERT", IOCTL_SERIAL_LSRMST_INSERT, 31},
        {"CONFIG_SIZE", IOCTL_SERIAL_CONFIG_SIZE, 32},
        {"GET_COMMCONFIG", IOCTL_SERIAL_GET_COMMCONFIG, 33},
        {"SET_COMMCONFIG", IOCTL_SERIAL_SET_COMMCONFIG, 34},
        {"GET_STATS", IOCTL_SERIAL_GET_STATS, 35},
        {"CLEAR_STATS", IOCTL_SERIAL_CLEAR_STATS, 36},
        {"GET_MODEM_CONTROL", IOCTL_SERIAL_GET_MODEM_CONTROL, 37},
        {"SET_MODEM_CONTROL", IOCTL_SERIAL_SET_MODEM_CONTROL, 38},
        {"SET_FIFO_CONTROL", IOCTL_SERIAL_SET_FIFO_CONTROL, 39},
        {"INTERNAL_DO_WAIT_WAKE", IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, 1},
        {"INTERNAL_CANCEL_WAIT_WAKE", IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, 2},
        {"INTERNAL_BASIC_SETTINGS", IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 3},
        {"INTERNAL_RESTORE_SETTINGS", IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, 4},
    };
    // Holds only the codes outside the INTERNAL_ group. Internal codes count from 1 again, so
    // INTERNAL_DO_WAIT_WAKE has the same value as SET_BAUD_RATE, 0x001B0004; they are told apart
    // by the kind of request that carries them, not by number.
    std::set<ULONG> external;
    for (const auto &c : codes) {
        // Device type 0x1B in the high word, any access, function << 2, buffered.
        EXPECT_EQ(c.Code, 0x001B0000u | (c.Function << 2)) << c.Name;
        // The comparison above already fixes the whole value; this and the next check also
        // exercise the macros that take a code apart, the device type from the high word and the
        // method from the low two bits.
        EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(c.Code), ULONG(FILE_DEVICE_SERIAL_PORT)) << c.Name;
        EXPECT_EQ(METHOD_FROM_CTL_CODE(c.Code), ULONG(METHOD_BUFFERED)) << c.Name;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: 0 means the name begins with INTERNAL_, anything else that it does not.
        if (std::string(c.Name).rfind("INTERNAL_", 0) != 0) {
            // The insertion reports false when the code is already in the set, which names the
            // second of two entries sharing a value.
            EXPECT_TRUE(external.insert(c.Code).second) << c.Name << " shares its code";
        }
    }
    // Values programs' port monitors show, checked literally.
    EXPECT_EQ(ULONG(IOCTL_SERIAL_SET_BAUD_RATE), 0x001B0004u);
    // Function 18 shifted left by two is 72, or 0x48, below the device type 0x1B in the high word.
    EXPECT_EQ(ULONG(IOCTL_SERIAL_WAIT_ON_MASK), 0x001B0048u);
    EXPECT_EQ(ULONG(IOCTL_SERIAL_GET_COMMSTATUS), 0x001B006Cu);
    EXPECT_EQ(ULONG(IOCTL_SERIAL_SET_FIFO_CONTROL), 0x001B009Cu);
}

// Sizes catch a missing or widened field, and the offsets catch fields moved or padded differently
// within an unchanged total. These records cross between programs and drivers as raw bytes, so
// both sides must agree on every position.
TEST(SerialHeaderTest, RecordsHaveTheInterfacesSizesAndLayouts) {
    EXPECT_EQ(sizeof(SERIAL_BAUD_RATE), 4u);
    // Three single-byte fields with no padding; a field widened to a ULONG would change this at
    // once.
    EXPECT_EQ(sizeof(SERIAL_LINE_CONTROL), 3u);
    EXPECT_EQ(sizeof(SERIAL_TIMEOUTS), 20u);
    EXPECT_EQ(sizeof(SERIAL_CHARS), 6u);
    EXPECT_EQ(sizeof(SERIAL_HANDFLOW), 16u);
    EXPECT_EQ(sizeof(SERIAL_STATUS), 20u);
    // Four ULONGs come first, 16 bytes, then two one-byte flags; padding to a multiple of four
    // brings 18 up to 20.
    EXPECT_EQ(offsetof(SERIAL_STATUS, EofReceived), 16u);
    EXPECT_EQ(sizeof(SERIAL_QUEUE_SIZE), 8u);
    EXPECT_EQ(sizeof(SERIAL_COMMPROP), 64u);
    // SettableData is a 16-bit field at 40 with another 16-bit field after it, which is why the
    // next ULONG checked starts at 44 with no gap.
    EXPECT_EQ(offsetof(SERIAL_COMMPROP, SettableData), 40u);
    EXPECT_EQ(offsetof(SERIAL_COMMPROP, CurrentTxQueue), 44u);
    EXPECT_EQ(sizeof(SERIALPERF_STATS), 24u);
    EXPECT_EQ(sizeof(SERIAL_XOFF_COUNTER), 12u);
    EXPECT_EQ(offsetof(SERIAL_XOFF_COUNTER, XoffChar), 8u);
    EXPECT_EQ(sizeof(SERIAL_BASIC_SETTINGS), 44u);
    // The timeouts (20 bytes) and the handshake record (16) come before it, giving 36; two ULONGs
    // then complete the 44.
    EXPECT_EQ(offsetof(SERIAL_BASIC_SETTINGS, RxFifo), 36u);
}

// The masks agree with their bits: what a driver validating SERIAL_HANDFLOW relies on.
TEST(SerialHeaderTest, HandflowInvalidMasksLeaveOutExactlyTheDefinedBits) {
    const ULONG control = SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE |
                          SERIAL_DCD_HANDSHAKE | SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT;
    // All ones from the OR means no bit is left out of both sides, and zero from the AND below
    // means none is in both. Only together do they prove that the invalid mask is the exact
    // complement of the defined bits.
    EXPECT_EQ(control | SERIAL_CONTROL_INVALID, 0xFFFFFFFFu);
    EXPECT_EQ(control & SERIAL_CONTROL_INVALID, 0u);
    const ULONG flow = SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR |
                       SERIAL_NULL_STRIPPING | SERIAL_BREAK_CHAR | SERIAL_RTS_MASK |
                       SERIAL_XOFF_CONTINUE;
    EXPECT_EQ(flow | SERIAL_FLOW_INVALID, 0xFFFFFFFFu);
    EXPECT_EQ(flow & SERIAL_FLOW_INVALID, 0u);
    EXPECT_EQ(SERIAL_DTR_CONTROL | SERIAL_DTR_HANDSHAKE, SERIAL_DTR_MASK);
    EXPECT_EQ(SERIAL_RTS_CONTROL | SERIAL_RTS_HANDSHAKE, SERIAL_RTS_MASK);
    // Toggle is not a bit of its own but both RTS bits set at once, so code must mask with
    // SERIAL_RTS_MASK and compare the whole field; testing a single bit would mistake toggle for
    // control or handshake.
    EXPECT_EQ(SERIAL_TRANSMIT_TOGGLE, SERIAL_RTS_MASK);
}

} // namespace
