// Port devices: what the bus needs of them while their own code does not exist.
#include "routines.h"

#pragma alloc_text(PAGE, DestroyPort)

extern "C" {

// PLACEHOLDER until ports can be plugged in: no port is ever linked to a bus yet, so nothing
// reaches this. The real release (the hardware-ID copy, the workers, the receive storage) comes
// with port creation; until then only the device could be released.
NTSTATUS DestroyPort(PDEVICE_OBJECT PortDevice, PortRecord *Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Port);
    ASSERT(!"DestroyPort placeholder reached: ports cannot exist yet");
    IoDeleteDevice(PortDevice);
    return STATUS_SUCCESS;
}

} // extern "C"
