// The COM name database, stored as Windows stores it: a REG_BINARY bitmap named ComDB, of 256
// names at first and grown by whole steps of 1,024 names up to 4,096.
#include <kernel/contract/registry.h>

#include <winsim/com_names.h>

#include <algorithm>
#include <mutex>

namespace winsim {

namespace {

// Hands out COM port numbers and takes them back, keeping one bit per number. The public functions
// hold g_lock while they work on a bitmap loaded whole from the registry, and a claim or release
// writes it back whole. The registry guards a single read or write only, so g_lock is what keeps
// two claims from choosing the same free bit.
constexpr char16_t kArbiterKey[] = u"System\\CurrentControlSet\\Control\\COM Name Arbiter";
constexpr char16_t kComDb[] = u"ComDB";

// Claims read, change and write the bitmap: one at a time.
std::mutex g_lock;

// The bitmap as stored: at least the first 256 names, at most every name.
std::vector<uint8_t> LoadLocked() {
    auto value = cm::MachineRegistry().GetValue(kArbiterKey, kComDb);
    std::vector<uint8_t> bits = value ? value->Data : std::vector<uint8_t>{};
    bits.resize(std::clamp<size_t>(bits.size(), kComNumbersFirst / 8, kComNumbersArbitrated / 8));
    return bits;
}

uint32_t NamesIn(const std::vector<uint8_t> &bits) {
    return static_cast<uint32_t>(bits.size() * 8);
}

// Grows the bitmap by whole steps until it holds `number`.
void GrowToHold(std::vector<uint8_t> &bits, uint32_t number) {
    uint32_t names = NamesIn(bits);
    while (names < number)
        names = (names / kComNumbersStep + 1) * kComNumbersStep;
    bits.resize(names / 8);
}

void StoreLocked(const std::vector<uint8_t> &bits) {
    cm::Value value;
    value.Type = cm::RegBinary;
    value.Data = bits;
    cm::MachineRegistry().SetValue(kArbiterKey, kComDb, value);
}

bool InRange(uint32_t number) {
    return number >= 1 && number <= kComNumbersArbitrated;
}

// Number 1 is bit 0 of byte 0; number 10 gives index 9, so byte 1 and mask 0x02. Callers check
// InRange first, because 0 would wrap round.
bool TakenIn(const std::vector<uint8_t> &bits, uint32_t number) {
    return bits[(number - 1) / 8] & (1u << ((number - 1) % 8));
}

void Mark(std::vector<uint8_t> &bits, uint32_t number, bool taken) {
    uint8_t mask = static_cast<uint8_t>(1u << ((number - 1) % 8));
    bits[(number - 1) / 8] = static_cast<uint8_t>(taken ? bits[(number - 1) / 8] | mask
                                                        : bits[(number - 1) / 8] & ~mask);
}

} // namespace

uint32_t ClaimComNumber(uint32_t preferred) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto bits = LoadLocked();
    uint32_t chosen = 0;
    if (InRange(preferred)) {
        GrowToHold(bits, preferred);
        if (!TakenIn(bits, preferred))
            chosen = preferred;
    }
    // From the preferred number upwards, then from the start; a full byte is skipped whole.
    uint32_t names = NamesIn(bits);
    uint32_t first = InRange(preferred) ? preferred : 1;
    for (uint32_t i = 0; chosen == 0 && i < names;) {
        uint32_t n = (first - 1 + i) % names + 1;
        if ((n - 1) % 8 == 0 && bits[(n - 1) / 8] == 0xFF && i + 8 <= names) {
            i += 8;
            continue;
        }
        if (!TakenIn(bits, n))
            chosen = n;
        ++i;
    }
    if (chosen == 0 && names < kComNumbersArbitrated) {
        chosen = names + 1; // every name taken: the database grows
        GrowToHold(bits, chosen);
    }
    if (chosen) {
        Mark(bits, chosen, true);
        StoreLocked(bits);
    }
    return chosen;
}

bool ClaimComNumberExactly(uint32_t number) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!InRange(number))
        return false;
    auto bits = LoadLocked();
    GrowToHold(bits, number);
    if (TakenIn(bits, number))
        return false;
    Mark(bits, number, true);
    StoreLocked(bits);
    return true;
}

void ReleaseComNumber(uint32_t number) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!InRange(number))
        return;
    auto bits = LoadLocked();
    if (number > NamesIn(bits))
        return; // beyond the database: never claimed
    Mark(bits, number, false);
    StoreLocked(bits);
}

bool IsComNumberClaimed(uint32_t number) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!InRange(number))
        return false;
    auto bits = LoadLocked();
    return number <= NamesIn(bits) && TakenIn(bits, number);
}

} // namespace winsim
