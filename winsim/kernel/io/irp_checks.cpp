// The verifier's I/O rules: what a dispatch routine returns, what a completion may be, the
// completion routines an image still holds, and Driver Verifier's forced pending I/O.
#include "irp_internal.h"

#include <kernel/contract/trace.h>

#include <winsim/io.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>

namespace {

// The completion routines of IRPs in flight, counted from the send that reaches their location
// to the completion that passes it: an image going away must hold none of them.
struct PendingRoutines {
    std::mutex Lock;
    std::unordered_map<const void *, size_t> Counts; // guarded by Lock
};

PendingRoutines &Routines() {
    static PendingRoutines routines;
    return routines;
}

} // namespace

namespace winsim::io {

void Violation(const char *rule, PIRP irp, ULONG_PTR p3) {
    BugCheck(winsim::DRIVER_VERIFIER_IOMANAGER_VIOLATION, rule, 0, reinterpret_cast<ULONG_PTR>(irp),
             p3);
}

std::string RoutineName(void *routine) {
    Dl_info info{};
    if (dladdr(routine, &info) && info.dli_sname)
        return info.dli_sname;
    char text[32];
    std::snprintf(text, sizeof text, "%p", routine);
    return text;
}

// Forced pending I/O, as Driver Verifier's option: a request a driver completes inside its
// dispatch routine is completed later from a worker, and the driver's caller gets STATUS_PENDING
// from IoCallDriver, so callers that mishandle a pending return fail at once.
struct ForcedPending {
    std::mutex Lock;
    double Probability = 0;      // guarded by Lock
    std::mt19937 Draws;          // guarded by Lock
    std::atomic<bool> On{false}; // Probability > 0, read without the lock by every completion
};

ForcedPending &Forcing() {
    static ForcedPending forcing;
    return forcing;
}

bool DrawForcedPending() {
    ForcedPending &f = Forcing();
    if (!f.On.load())
        return false;
    std::lock_guard guard(f.Lock);
    return f.Probability > 0 &&
           std::uniform_real_distribution<double>(0, 1)(f.Draws) < f.Probability;
}

winsim::ke::WorkQueue &ForcedCompletions() {
    // Never destroyed: its thread may outlive static destruction.
    static auto *queue = new winsim::ke::WorkQueue;
    return *queue;
}

// Requests Windows does not let a driver fail: the system has already acted on them.
bool MustNotFail(const IO_STACK_LOCATION *stack) {
    if (stack->MajorFunction == IRP_MJ_POWER)
        return stack->MinorFunction == IRP_MN_SET_POWER;
    if (stack->MajorFunction != IRP_MJ_PNP)
        return false;
    switch (stack->MinorFunction) {
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return true;
        default:
            return false;
    }
}

std::string DriverText(PDEVICE_OBJECT device) {
    if (device == nullptr || device->DriverObject == nullptr)
        return "a driver";
    return winsim::trace::Text(winsim::ke::FromCounted(&device->DriverObject->DriverName));
}

uint64_t LocationBit(int location) {
    return location > 0 && location < 64 ? 1ull << location : 0;
}

// A dispatch routine that did not return STATUS_PENDING completed the IRP (or had it completed)
// before returning: it must not have marked it pending, and must return the status the IRP
// was completed with at its location.
void CheckReturnedStatus(PIRP irp, IrpExtra *extra, int location, NTSTATUS returned,
                         PDRIVER_DISPATCH dispatch) {
    uint64_t bit = LocationBit(location);
    if ((extra->PendingSeen & bit) && !(extra->MarkedBySystem & bit)) {
        std::string rule = "dispatch routine " + RoutineName(reinterpret_cast<void *>(dispatch)) +
                           " marked the IRP pending but returned " + winsim::StatusText(returned) +
                           ", not STATUS_PENDING";
        Violation(rule.c_str(), irp, static_cast<ULONG_PTR>(returned));
    }
    NTSTATUS completed = extra->PassedStatus[location];
    if (returned != completed) {
        std::string rule = "dispatch routine " + RoutineName(reinterpret_cast<void *>(dispatch)) +
                           " returned " + winsim::StatusText(returned) +
                           " for an IRP it completed with " + winsim::StatusText(completed);
        Violation(rule.c_str(), irp, static_cast<ULONG_PTR>(returned));
    }
}

// A dispatch routine that returned STATUS_PENDING must have its location marked pending by the
// time the completion walk passes it, by itself or by its completion routine.
void CheckPendingMarked(PIRP irp, IrpExtra *extra, uint64_t bit) {
    if ((extra->Passed & bit) && (extra->ReturnedPending & bit) && !(extra->PendingSeen & bit))
        Violation("a dispatch routine returned STATUS_PENDING without marking the IRP pending "
                  "(IoMarkIrpPending in the dispatch routine or its completion routine)",
                  irp);
}

// The fields of a freed IRP that keep their value: what tells an IRP from any other memory, and
// what IoCancelIrp, which may still hold the IRP, reads and writes. All lie in the IRP's header;
// its stack locations keep nothing.
bool KeptWhenFreed(size_t offset) {
    auto within = [offset](size_t start, size_t size) {
        return offset >= start && offset < start + size;
    };
    return within(FIELD_OFFSET(IRP, Type), sizeof(CSHORT)) ||
           within(FIELD_OFFSET(IRP, Size), sizeof(USHORT)) ||
           within(FIELD_OFFSET(IRP, StackCount), sizeof(CHAR)) ||
           within(FIELD_OFFSET(IRP, AllocationFlags), sizeof(UCHAR)) ||
           within(FIELD_OFFSET(IRP, Cancel), sizeof(BOOLEAN)) ||
           within(FIELD_OFFSET(IRP, CancelIrql), sizeof(KIRQL)) ||
           within(FIELD_OFFSET(IRP, CancelRoutine), sizeof(PDRIVER_CANCEL));
}

constexpr unsigned char kFreedIrpByte = 0xDD;
constexpr uint64_t kFreedIrpWord = 0xDDDDDDDDDDDDDDDDull;

// The header, a word at a time: all ones in the bytes a freed IRP keeps. A kept byte is never
// read or written here (IoCancelIrp may be writing it), so a word holding one is done byte by
// byte. The IRP's size and its stack locations' are whole words.
constexpr size_t kHeaderWords = sizeof(IRP) / 8;
static_assert(sizeof(IRP) % 8 == 0 && sizeof(IO_STACK_LOCATION) % 8 == 0);
struct KeptMask {
    unsigned char Bytes[sizeof(IRP)] = {};
    bool Partly[kHeaderWords] = {}; // some byte of the word is kept
    KeptMask() {
        for (size_t i = 0; i < sizeof(IRP); ++i)
            if (KeptWhenFreed(i)) {
                Bytes[i] = 0xFF;
                Partly[i / 8] = true;
            }
    }
};
const KeptMask &Kept() {
    static const KeptMask mask;
    return mask;
}

void FillFreedIrp(PIRP irp) {
    auto *bytes = reinterpret_cast<unsigned char *>(irp);
    const KeptMask &kept = Kept();
    for (size_t w = 0; w < kHeaderWords; ++w) {
        if (!kept.Partly[w]) {
            std::memcpy(bytes + 8 * w, &kFreedIrpWord, 8);
            continue;
        }
        for (size_t i = 8 * w; i < 8 * w + 8; ++i)
            if (!kept.Bytes[i])
                bytes[i] = kFreedIrpByte;
    }
    std::memset(bytes + sizeof(IRP), kFreedIrpByte, IoSizeOfIrp(irp->StackCount) - sizeof(IRP));
}

void CheckUntouchedAfterCompletion(PIRP irp, NTSTATUS returned, PDRIVER_DISPATCH dispatch) {
    NTSTATUS freed;
    std::memset(&freed, kFreedIrpByte, sizeof freed);
    auto *bytes = reinterpret_cast<const unsigned char *>(irp);
    const KeptMask &kept = Kept();
    uint64_t changed = 0;
    for (size_t w = 0; w < kHeaderWords; ++w) {
        if (!kept.Partly[w]) {
            uint64_t word;
            std::memcpy(&word, bytes + 8 * w, 8);
            changed |= word ^ kFreedIrpWord;
            continue;
        }
        for (size_t i = 8 * w; i < 8 * w + 8; ++i)
            if (!kept.Bytes[i])
                changed |= bytes[i] ^ kFreedIrpByte;
    }
    for (size_t at = sizeof(IRP), size = IoSizeOfIrp(irp->StackCount); at < size; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        changed |= word ^ kFreedIrpWord;
    }
    bool written = changed != 0;
    if (written || returned == freed) {
        std::string rule = "dispatch routine " + RoutineName(reinterpret_cast<void *>(dispatch)) +
                           (written ? " wrote to" : " returned a status read from") +
                           " the IRP after it was completed and freed";
        Violation(rule.c_str(), irp, static_cast<ULONG_PTR>(returned));
    }
}

// The completing driver's answer: never STATUS_PENDING, never a failure of a request that must
// not fail, and no cancel routine left.
void CheckCompletion(PIRP irp) {
    if (irp->IoStatus.Status == STATUS_PENDING)
        Violation("IRP completed with STATUS_PENDING", irp);
    if (irp->CurrentLocation <= irp->StackCount && MustNotFail(IoGetCurrentIrpStackLocation(irp)) &&
        !NT_SUCCESS(irp->IoStatus.Status)) {
        PIO_STACK_LOCATION failed = IoGetCurrentIrpStackLocation(irp);
        std::string rule = DriverText(failed->DeviceObject) + " failed " + DescribeRequest(failed) +
                           ", which must not fail, with " + StatusText(irp->IoStatus.Status);
        Violation(rule.c_str(), irp, static_cast<ULONG_PTR>(irp->IoStatus.Status));
    }
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
        Violation("IRP completed with a cancel routine still set", irp);
}

void CountRoutine(PIO_COMPLETION_ROUTINE routine, bool sent) {
    auto *key = reinterpret_cast<const void *>(routine);
    std::lock_guard guard(Routines().Lock);
    if (sent) {
        ++Routines().Counts[key];
    } else if (auto it = Routines().Counts.find(key); it != Routines().Counts.end()) {
        if (--it->second == 0)
            Routines().Counts.erase(it);
    }
}

size_t CompletionRoutinesIn(const void *start, size_t size) {
    auto *begin = static_cast<const char *>(start);
    std::lock_guard guard(Routines().Lock);
    size_t held = 0;
    for (const auto &[routine, count] : Routines().Counts) {
        auto *address = static_cast<const char *>(routine);
        if (address >= begin && address < begin + size)
            held += count;
    }
    return held;
}

void ForcePendingIo(double probability, uint32_t seed) {
    ForcedPending &f = Forcing();
    std::lock_guard guard(f.Lock);
    f.Probability = probability;
    f.Draws.seed(seed);
    f.On.store(probability > 0);
}

void StartForcedCompletions() {
    ForcedCompletions().Start("system worker: forced pending completions");
}

void WaitForForcedCompletions() {
    ForcedCompletions().WaitIdle();
}

} // namespace winsim::io
