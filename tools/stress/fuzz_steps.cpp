#include "fuzz_steps.h"

#include "run.h"

#include <ntddser.h>

#include <bus_interface.h>
#include <distributor_interface.h>
#include <kestrel_control.h>

#include <cstring>
#include <sstream>

namespace kstress {

// What the port function driver stand-in above each port answers itself.
bool AnsweredAbove(DWORD code) {
    return code == IOCTL_SERIAL_SET_BAUD_RATE || code == IOCTL_SERIAL_SET_LINE_CONTROL ||
           code == IOCTL_SERIAL_GET_BAUD_RATE || code == IOCTL_SERIAL_GET_LINE_CONTROL ||
           code == IOCTL_SERIAL_GET_MODEMSTATUS;
}

// ---------------------------------------------------------------------------------------------
// Steps: drawn from the seed

static std::string Join(std::initializer_list<uint64_t> values, const char *verb) {
    std::ostringstream text;
    text << verb;
    for (uint64_t v : values)
        text << ' ' << v;
    return text.str();
}

static uint32_t PickLength(Random &random, uint32_t exact) {
    switch (random.Below(8)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return exact > 0 ? exact - 1 : 2;
        case 3:
        case 4:
            return exact;
        case 5:
            return exact + 1;
        case 6:
            return 4096;
        default:
            // A megabyte now and then: the I/O manager's copies and the drivers' length tests.
            return random.Chance(15) ? 1u << 20 : exact;
    }
}

// A code near the known ones: the same function with another method or access, a function no
// one uses, or anything at all.
static DWORD Variant(Random &random, DWORD code) {
    switch (random.Below(4)) {
        case 0:
            return (code & ~3u) | random.Below(4);
        case 1:
            return (code & ~0xC000u) | (random.Below(4) << 14);
        case 2:
            return (code & 0xFFFF0003u) | ((random.Below(0x800) + 0x100) << 2);
        default:
            return static_cast<DWORD>(random.Next());
    }
}

static std::string ControlStep(Random &random, int slot) {
    bool bus = slot == kBusSlot;
    DWORD code;
    const Known *known;
    if (bus) {
        const Known &k = kBusCodes[random.Below(std::size(kBusCodes))];
        code = random.Chance(80) ? k.Code : Variant(random, k.Code);
    } else {
        const Known &k = kPortCodes[random.Below(std::size(kPortCodes))];
        code = random.Chance(75) ? k.Code
               : random.Chance(50)
                   ? static_cast<DWORD>(CTL_CODE(FILE_DEVICE_SERIAL_PORT, random.Below(48), 0, 0))
                   : Variant(random, k.Code);
    }
    known = bus ? Find(kBusCodes, code) : Find(kPortCodes, code);
    uint32_t in = PickLength(random, known ? known->In : 4);
    uint32_t out = PickLength(random, known ? known->Out : 4);
    // Shape 1: well-formed contents (the right size fields, plausible values); 0: random bytes.
    return Join({static_cast<uint64_t>(slot), code, in, out, random.Next() & 0xFFFFFFFF,
                 random.Chance(70) ? 1u : 0u},
                "ioctl");
}

std::vector<std::string> Generate(uint64_t seed, size_t count) {
    Random random(seed);
    std::vector<std::string> steps;
    auto serial = [&random] { return 2 + random.Below(8); }; // COM2 to COM9
    auto portSlot = [&random] { return 1 + random.Below(kOwnerSlot); };
    auto anySlot = [&random] { return random.Below(kSlots); };
    for (size_t i = 0; i < count; ++i) {
        uint32_t pick = random.Below(100);
        if (pick < 8)
            steps.push_back(Join({serial()}, "plug"));
        else if (pick < 11)
            steps.push_back(Join({random.Chance(15) ? 0u : serial()}, "unplug"));
        else if (pick < 13)
            steps.push_back(Join({random.Chance(15) ? 0u : serial()}, "eject"));
        else if (pick < 15)
            steps.push_back(random.Chance(60) ? "attach" : random.Chance(50) ? "detach" : "stop");
        else if (pick < 17)
            steps.push_back(
                Join({random.Next() & 0xFFFFFFFF}, random.Chance(50) ? "settings" : "routing"));
        else if (pick < 27) {
            int slot = static_cast<int>(random.Chance(10)   ? 0
                                        : random.Chance(15) ? kOwnerSlot
                                                            : portSlot());
            steps.push_back(Join({static_cast<uint64_t>(slot), serial(), random.Chance(20)},
                                 random.Chance(10) ? "openif" : "open"));
        } else if (pick < 32)
            steps.push_back(Join({anySlot()}, "close"));
        else if (pick < 60)
            steps.push_back(
                ControlStep(random, static_cast<int>(random.Chance(35) ? 0 : portSlot())));
        else if (pick < 70)
            steps.push_back(Join({portSlot(), PickLength(random, 64)}, "read"));
        else if (pick < 77)
            steps.push_back(
                Join({portSlot(), PickLength(random, 32), random.Next() & 0xFFFFFFFF}, "write"));
        else if (pick < 81)
            steps.push_back(Join({portSlot(), random.Below(8)}, "mask"));
        else if (pick < 85)
            steps.push_back(Join({portSlot()}, "wait"));
        else if (pick < 88)
            steps.push_back(Join({portSlot(), random.Below(4)}, "timeouts"));
        else if (pick < 91)
            steps.push_back(Join({portSlot()}, random.Chance(50) ? "cancel" : "cancelex"));
        else if (pick < 93)
            steps.push_back(Join({portSlot(), random.Below(16)}, "purge"));
        else if (pick < 97)
            steps.push_back(Join({1 + random.Below(200), random.Next() & 0xFFFFFFFF}, "send"));
        else
            steps.push_back("idle");
    }
    return steps;
}

// ---------------------------------------------------------------------------------------------
// Contents

std::string Bytes(uint32_t length, uint32_t seed) {
    Random random(seed);
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i += 8) {
        uint64_t v = random.Next();
        std::memcpy(bytes.data() + i, &v, std::min<size_t>(8, length - i));
    }
    return bytes;
}

template <typename T> static void Put(std::string &into, size_t at, const T &value) {
    if (at + sizeof value <= into.size())
        std::memcpy(into.data() + at, &value, sizeof value);
}

// Well-formed contents of a code: the right size fields, values a program might send.
std::string Shaped(DWORD code, uint32_t length, uint32_t seed) {
    std::string bytes = Bytes(length, seed);
    Random random(seed ^ 0x5A5A);
    switch (code) {
        case IOCTL_BUS_PLUGIN_PORT: {
            Put(bytes, 0, ULONG(PLUGIN_REQUEST_FIXED_SIZE));
            const ULONG odd[] = {0, 1, 10, 100, 0xFFFFFFFF};
            Put(bytes, 4, ULONG(random.Chance(70) ? 2 + random.Below(8) : odd[random.Below(5)]));
            std::u16string ids = random.Chance(60) ? kestreltest::kPloverId : u"ACME\\Fuzz";
            ids += u'\0';
            for (size_t i = 0; i < ids.size() && 8 + 2 * i + 1 < bytes.size(); ++i)
                Put(bytes, 8 + 2 * i, ids[i]);
            // The list ends in two NULs where the input ends, most of the time.
            if (random.Chance(80) && length >= 12) {
                size_t n = (length - 8) / 2;
                Put(bytes, 8 + 2 * (n - 1), char16_t(0));
                Put(bytes, 8 + 2 * (n - 2), char16_t(0));
            }
            break;
        }
        case IOCTL_BUS_UNPLUG_PORT:
        case IOCTL_BUS_EJECT_PORT:
            Put(bytes, 0, ULONG(random.Chance(80) ? 16 : 15));
            Put(bytes, 4, ULONG(random.Chance(10) ? 0 : 2 + random.Below(10)));
            break;
        case IOCTL_DISTRIBUTOR_ATTACH_FILTER: {
            const char *names[] = {"\\Device\\Serial0", "\\Device\\Serial7", "", "COM1"};
            std::string name = names[random.Below(4)];
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = i < name.size() ? name[i] : '\0';
            if (random.Chance(10) && !bytes.empty())
                bytes.back() = 'x'; // no NUL inside the buffer
            break;
        }
        case IOCTL_DISTRIBUTOR_SET_SETTINGS:
        case IOCTL_DISTRIBUTOR_SET_ROUTING:
            if (bytes.size() >= 40) {
                bytes[0] = static_cast<char>((random.Below(2)) | (random.Chance(50) ? 0x80 : 0));
                Put(bytes, 4, ULONG(random.Chance(50) ? 0xFFFFFFFF : random.Below(10)));
                Put(bytes, 24, ULONG(random.Chance(50) ? 0xFFFFFFFF : random.Below(10)));
                bytes[28] = static_cast<char>(random.Below(2));
                for (int i = 0; i < 8; ++i)
                    bytes[29 + i] = static_cast<char>(random.Below(2));
            }
            break;
        case IOCTL_SERIAL_SET_QUEUE_SIZE: {
            const ULONG sizes[] = {0, 1, 1024, 4096, 8192, 65536, 1u << 20, 0xFFFFFFF0};
            Put(bytes, 0, sizes[random.Below(8)]);
            break;
        }
        case IOCTL_SERIAL_SET_TIMEOUTS: {
            const ULONG values[] = {0, 1, 10, MAXDWORD};
            for (int i = 0; i < 5; ++i)
                Put(bytes, 4 * i, values[random.Below(4)]);
            break;
        }
        case IOCTL_SERIAL_SET_WAIT_MASK:
            Put(bytes, 0, ULONG(random.Chance(80) ? random.Below(8) : random.Next()));
            break;
        case IOCTL_SERIAL_PURGE:
            Put(bytes, 0, ULONG(random.Chance(80) ? random.Below(16) : random.Next()));
            break;
        case IOCTL_SERIAL_SET_HANDFLOW:
            if (random.Chance(70)) {
                Put(bytes, 0, ULONG(random.Below(4)));
                Put(bytes, 4, ULONG(0));
                Put(bytes, 8, LONG(random.Below(5000)));
                Put(bytes, 12, LONG(random.Below(5000)));
            }
            break;
        default:
            break;
    }
    return bytes;
}

} // namespace kstress
