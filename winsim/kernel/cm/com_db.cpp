// The COM name database, stored as Windows stores it: a REG_BINARY bitmap named ComDB.
#include "registry.h"

#include <winsim/com_names.h>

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

std::vector<uint8_t> LoadLocked() {
    auto value = cm::MachineRegistry().GetValue(kArbiterKey, kComDb);
    std::vector<uint8_t> bits = value ? value->Data : std::vector<uint8_t>{};
    // A missing or short value is padded with zero bits, so numbers it does not cover count as
    // free and the bit helpers stay within the vector.
    bits.resize(kComNumbersArbitrated / 8);
    return bits;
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
    // From the preferred number upwards, then from the start.
    uint32_t first = InRange(preferred) ? preferred : 1;
    uint32_t chosen = 0;
    for (uint32_t i = 0; chosen == 0 && i < kComNumbersArbitrated; ++i) {
        // Counts from zero and adds 1 back, so the walk wraps from the last number to 1 and tries
        // each number at most once.
        uint32_t n = (first - 1 + i) % kComNumbersArbitrated + 1;
        if (!TakenIn(bits, n))
            chosen = n;
    }
    if (chosen) {
        Mark(bits, chosen, true);
        StoreLocked(bits);
    }
    // Still 0 when every number is taken; nothing is stored then.
    return chosen;
}

bool ClaimComNumberExactly(uint32_t number) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!InRange(number))
        return false;
    auto bits = LoadLocked();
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
    Mark(bits, number, false);
    StoreLocked(bits);
}

bool IsComNumberClaimed(uint32_t number) {
    std::lock_guard<std::mutex> hold(g_lock);
    return InRange(number) && TakenIn(LoadLocked(), number);
}

} // namespace winsim
