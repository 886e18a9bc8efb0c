// The requests part of the hang report: every IRP sent and not yet completed back, with the
// device it is at, its request, the thread it is queued to and its age.
#include "irp_internal.h"

#include <kernel/contract/device.h>

#include <winsim/io.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace winsim::io {

std::string PendingIrpsReport() {
    struct Pending {
        PIRP Irp;
        std::string Device, Request;
        int64_t Age;
        ULONG_PTR ThreadId;
        bool Cancelled;
    };
    std::vector<Pending> pending;
    int64_t now = SteadyNow();
    // An IRP sent and not yet completed back is at the device its current location names.
    size_t existing = VisitLiveIrps([&](IrpExtra *extra, PIRP irp) {
        if (irp == nullptr)
            return;
        Pending p{irp,
                  "(no device)",
                  "(no request)",
                  now - extra->SentAt.load(),
                  0,
                  __atomic_load_n(&irp->Cancel, __ATOMIC_RELAXED) != FALSE};
        CHAR location = __atomic_load_n(&irp->CurrentLocation, __ATOMIC_RELAXED);
        if (location >= 1 && location <= irp->StackCount) {
            PIO_STACK_LOCATION stack =
                reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
            p.Device = winsim::io::DeviceText(stack->DeviceObject);
            p.Request = DescribeRequest(stack);
        }
        {
            // A thread's queued requests end before its thread object goes.
            std::lock_guard queued(ThreadIrpsLock());
            // Set before it is queued.
            if (extra->Queued)
                if (auto *thread = reinterpret_cast<PKTHREAD>(irp->Tail.Overlay.Thread))
                    p.ThreadId = thread->ThreadId;
        }
        pending.push_back(std::move(p));
    });
    std::string out = "pending requests (" + std::to_string(pending.size()) + " of " +
                      std::to_string(existing) + " IRPs):\n";
    for (const Pending &p : pending) {
        char line[96];
        std::snprintf(line, sizeof line, "  irp %p, %lld ms old", static_cast<void *>(p.Irp),
                      static_cast<long long>(p.Age / 1000000));
        out += line;
        out += ": " + p.Request + " at " + p.Device;
        if (p.ThreadId != 0) {
            std::snprintf(line, sizeof line, ", for thread 0x%lx",
                          static_cast<unsigned long>(p.ThreadId));
            out += line;
        }
        if (p.Cancelled)
            out += ", cancelled";
        out += "\n";
    }
    return out;
}

} // namespace winsim::io
