// Memory descriptor lists. There is one address space here, so an MDL simply describes the
// buffer; what is tracked is its state: locked, mapped, built for non-paged pool.
#include <kernel/contract/iomgr.h>

using winsim::BugCheck;

namespace {
// How many of the next mapping attempts are still to fail; MmMapLockedPagesSpecifyCache takes one
// off for each failure it delivers.
std::atomic<ULONG> g_failMappings{0};
}

namespace winsim {
// Replaces whatever is left of an earlier count rather than adding to it, so 0 turns the failures
// off.
void FailMdlMappings(ULONG count) {
    g_failMappings = count;
}
} // namespace winsim

extern "C" {

// The new MDL carries no state flags, so it has to be locked, built for non-paged pool or made
// partial before it can be mapped.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    auto *mdl =
        static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), winsim::io::kMdlTag));
    if (mdl == nullptr)
        return nullptr;
    auto address = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    mdl->Next = nullptr;
    mdl->Size = sizeof(MDL);
    mdl->MdlFlags = 0;
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    // The address is split at a 4 KB page boundary: 0x12345 gives StartVa 0x12000 and ByteOffset
    // 0x345, and their sum is the buffer's address again.
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~ULONG_PTR(0xFFF));
    mdl->ByteOffset = static_cast<ULONG>(address & 0xFFF);
    mdl->ByteCount = Length;
    if (Irp) {
        // A secondary MDL goes to the tail of the IRP's chain, or becomes its head when the chain
        // is empty. A primary one replaces the head without linking or freeing what was there.
        if (SecondaryBuffer) {
            PMDL last = Irp->MdlAddress;
            while (last && last->Next)
                last = last->Next;
            (last ? last->Next : Irp->MdlAddress) = mdl;
        } else {
            Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

// Frees this one descriptor and does not follow Next, so a caller releasing a chain must read Next
// first.
VOID IoFreeMdl(PMDL Mdl) {
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "IoFreeMdl of an MDL whose pages are still locked", 0x1040,
                 reinterpret_cast<ULONG_PTR>(Mdl));
    ExFreePool(Mdl);
}

// The flag set here lets the MDL be mapped later without being locked. It does not count as a
// mapping, so MmUnmapLockedPages alone would reject this MDL.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE, LOCK_OPERATION) {
    winsim::ke::RequireIrqlAtMost(APC_LEVEL, "MmProbeAndLockPages");
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED))
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "MmUnlockPages of an MDL that is not locked", 0x1041,
                 reinterpret_cast<ULONG_PTR>(MemoryDescriptorList));
    // Unlocking also ends any mapping, so a driver that unmaps must do it before this call:
    // afterwards MmUnmapLockedPages finds the flag gone and bug checks.
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    MemoryDescriptorList->MappedSystemVa = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE, ULONG, PVOID,
                                   ULONG BugCheckOnFailure, ULONG) {
    if (!(MemoryDescriptorList->MdlFlags &
          (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)))
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "mapping an MDL whose pages are not locked", 0x1042,
                 reinterpret_cast<ULONG_PTR>(MemoryDescriptorList));
    ULONG left = g_failMappings.load();
    // Claims one failure atomically. A failed exchange reloads left, and the test against 0 keeps
    // the unsigned count from wrapping. With a count of 2, the first call leaves with left 2 and
    // stores 1, the second has 1 and stores 0, and the third sees 0 and maps normally.
    while (left > 0 && !g_failMappings.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
        if (BugCheckOnFailure)
            BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, "no system address for an MDL",
                     0x1043);
        return nullptr;
    }
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return MemoryDescriptorList->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    if (!(MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) ||
        BaseAddress != MemoryDescriptorList->MappedSystemVa)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "MmUnmapLockedPages of an address the MDL was not mapped to", 0x1044,
                 reinterpret_cast<ULONG_PTR>(MemoryDescriptorList),
                 reinterpret_cast<ULONG_PTR>(BaseAddress));
    MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    MemoryDescriptorList->MappedSystemVa = nullptr;
}

// The target describes part of the source's buffer and borrows its locked pages; a length of 0
// means the rest of the source from VirtualAddress.
VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    auto start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(SourceMdl));
    auto address = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    // The lower bound is tested first because the unsigned subtraction would wrap below start. An
    // address exactly at the end passes, with nothing left to describe.
    if (address < start || address - start > SourceMdl->ByteCount)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "IoBuildPartialMdl with an address outside the source MDL", 0x1045,
                 reinterpret_cast<ULONG_PTR>(SourceMdl), address);
    // For a source at 0x5010 of 0x3000 bytes and an address of 0x6020, the distance is 0x1010 and
    // rest is 0x1FF0.
    ULONG rest = SourceMdl->ByteCount - static_cast<ULONG>(address - start);
    if (Length == 0)
        Length = rest;
    if (Length > rest)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "IoBuildPartialMdl past the end of the source MDL", 0x1046,
                 reinterpret_cast<ULONG_PTR>(SourceMdl), Length);
    TargetMdl->StartVa = reinterpret_cast<PVOID>(address & ~ULONG_PTR(0xFFF));
    TargetMdl->ByteOffset = static_cast<ULONG>(address & 0xFFF);
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    // The pages stay the source's: unlocking the partial MDL is not the driver's job.
    TargetMdl->MdlFlags = MDL_PARTIAL | (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    TargetMdl->MappedSystemVa = nullptr;
    // A source that already has a system address shares it with the target; otherwise the target
    // stays unmapped until MmMapLockedPagesSpecifyCache, which accepts it for MDL_PARTIAL.
    if (SourceMdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA))
        TargetMdl->MappedSystemVa = VirtualAddress;
    // With the flag copied, the target can be unmapped by itself, which leaves the source's
    // mapping state unchanged.
    if (SourceMdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        TargetMdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
}

} // extern "C"
