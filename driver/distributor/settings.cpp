// The distributor's driver-wide state and the routing a settings block carries.
#include "distributor.h"

extern "C" {

BOOLEAN FilterAttached = FALSE;
LONG AttachedFilterCount = 0;
BOOLEAN ReceivePacingOff = FALSE;

VOID ApplyRouting(BusRecord *Bus, DistributorSettings *Settings) {
    // Written only when it changes: the data path reads it without a lock meanwhile.
    // Read by every port's ring without a lock: one access, never torn.
    if (ReadBooleanNoFence(&ReceivePacingOff) != Settings->PacingOff)
        WriteBooleanNoFence(&ReceivePacingOff, Settings->PacingOff);
    Settings->PacingOff = 0;
    Bus->TargetPort = Settings->TargetPort;
    Bus->WriteToRealPort = Settings->WriteToRealPort;
    RtlCopyMemory(Bus->PortWriteEnable, Settings->PortWriteEnable, sizeof(Bus->PortWriteEnable));
}

} // extern "C"
