// The fuzz's steps and what it sends: step lines drawn from the seed alone (so that a list
// replays as it ran), request contents shaped for a code or random, and the answers the driver's
// interface fixes for each code it checks.
#pragma once

#include <windows.h>
#include <ntddser.h>

#include <bus_interface.h>
#include <distributor_interface.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kstress {

constexpr int kBusSlot = 0;
constexpr int kOwnerSlot = 7; // the program that holds the real port
constexpr int kSlots = 8;

// The answers the driver's interface fixes for a code, by the lengths it is given.
struct Known {
    DWORD Code;
    DWORD In;          // input it needs
    DWORD Out;         // output it needs
    DWORD Bytes;       // byte count on success
    bool ValueDecides; // the contents may also refuse it (STATUS_INVALID_PARAMETER)
};

inline const Known kBusCodes[] = {
    {IOCTL_BUS_PLUGIN_PORT, 12, 0, 0, true},
    {IOCTL_BUS_UNPLUG_PORT, 16, 0, 0, true},
    {IOCTL_BUS_EJECT_PORT, 16, 0, 0, true},
    {IOCTL_BUS_GET_PORT_COUNT, 0, 4, 4, false},
    {IOCTL_BUS_GET_VERSION, 0, 4, 4, false},
    {IOCTL_DISTRIBUTOR_ATTACH_FILTER, 1, 0, 0, true},
    {IOCTL_DISTRIBUTOR_DETACH_FILTER, 0, 0, 0, true},
    {IOCTL_DISTRIBUTOR_SET_SETTINGS, 40, 0, 40, true},
    {IOCTL_DISTRIBUTOR_STOP, 0, 0, 0, true},
    {IOCTL_DISTRIBUTOR_GET_FILTER_COUNT, 0, 4, 4, false},
    {IOCTL_DISTRIBUTOR_GET_FILTER_STATE, 0, 4, 4, false},
    {IOCTL_DISTRIBUTOR_SET_ROUTING, 40, 0, 40, false},
};

inline const Known kPortCodes[] = {
    {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0, 0, true},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 0, 0, 0, false},
    {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, 0, true},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, 20, false},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, 4, false},
    {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, 0, true},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, 4, true},
    {IOCTL_SERIAL_PURGE, 4, 0, 4, true},
    {IOCTL_SERIAL_GET_CHARS, 0, 6, 6, false},
    {IOCTL_SERIAL_SET_CHARS, 6, 0, 0, false},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, 16, 16, false},
    {IOCTL_SERIAL_SET_HANDFLOW, 16, 0, 0, true},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, 20, 20, false},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, 64, 64, false},
};

// Whether the port function driver stand-in above each port answers the code itself.
bool AnsweredAbove(DWORD code);

template <size_t N> const Known *Find(const Known (&table)[N], DWORD code) {
    for (const Known &k : table)
        if (k.Code == code)
            return &k;
    return nullptr;
}

// COUNT step lines drawn from SEED.
std::vector<std::string> Generate(uint64_t seed, size_t count);
// LENGTH random bytes drawn from SEED.
std::string Bytes(uint32_t length, uint32_t seed);
// LENGTH bytes of input for CODE: well-formed where the code has a layout, else random.
std::string Shaped(DWORD code, uint32_t length, uint32_t seed);

} // namespace kstress
