// What the Wine scenario's build of the port function driver stand-in links beside it. The COM
// name database it names its ports through: the kernel keeps none a driver can reach (Windows
// keeps it for the ports' installers in user mode), so this image keeps its own claims. And the
// device description it reads, through IoGetDeviceProperty, which every kernel has, where the
// stand-in asks IoGetDevicePropertyData, which Wine's kernel only stubs.
#include <ntddk.h>

#include <devpkey.h>

#include <winsim/com_names.h>

namespace {

volatile LONG Claimed[winsim::kComNumbersArbitrated / 32]; // bit n-1 for COMn

bool Claim(uint32_t number) {
    uint32_t bit = number - 1;
    LONG mask = static_cast<LONG>(1u << (bit % 32));
    return (InterlockedOr(&Claimed[bit / 32], mask) & mask) == 0;
}

} // namespace

namespace winsim {

uint32_t ClaimComNumber(uint32_t preferred) {
    uint32_t first = preferred >= 1 && preferred <= kComNumbersArbitrated ? preferred : 1;
    for (uint32_t i = 0; i < kComNumbersArbitrated; ++i) {
        uint32_t number = (first - 1 + i) % kComNumbersArbitrated + 1;
        if (Claim(number))
            return number;
    }
    return 0;
}

bool ClaimComNumberExactly(uint32_t number) {
    return number >= 1 && number <= kComNumbersArbitrated && Claim(number);
}

} // namespace winsim

extern "C" {

NTSTATUS NTAPI StandInGetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY *PropertyKey, LCID,
                                            ULONG, ULONG Size, PVOID Data, PULONG RequiredSize,
                                            PDEVPROPTYPE Type) {
    if (!IsEqualDevPropKey(*PropertyKey, DEVPKEY_Device_DeviceDesc))
        return STATUS_NOT_IMPLEMENTED; // the stand-in reads no other property
    NTSTATUS status =
        IoGetDeviceProperty(Pdo, DevicePropertyDeviceDescription, Size, Data, RequiredSize);
    *Type = DEVPROP_TYPE_STRING;
    return status;
}

// The stand-in's call goes through the import table: this slot binds it to the routine above.
PVOID __imp_IoGetDevicePropertyData = reinterpret_cast<PVOID>(StandInGetDevicePropertyData);

} // extern "C"
