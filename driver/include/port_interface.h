// What a port device tells Plug and Play and the driver above it about itself: its device class,
// bus type, and the interface it answers to query-interface. Include <ntddk.h> first.
#pragma once

// {D9B20363-629F-47DC-BEA8-C149A2CCB34F}: the port devices' class.
static const GUID PortClassGuid = {
    0xd9b20363, 0x629f, 0x47dc, {0xbe, 0xa8, 0xc1, 0x49, 0xa2, 0xcc, 0xb3, 0x4f}};

// {B2B09CEF-9819-469A-984E-5B28CD07D0BF}: the bus type in a port's bus information.
static const GUID PortBusTypeGuid = {
    0xb2b09cef, 0x9819, 0x469a, {0x98, 0x4e, 0x5b, 0x28, 0xcd, 0x07, 0xd0, 0xbf}};

// {64FB204B-1A5F-45DB-8E6C-87B7A9B6AB38}: the only interface a port answers.
static const GUID PortInterfaceGuid = {
    0x64fb204b, 0x1a5f, 0x45db, {0x8e, 0x6c, 0x87, 0xb7, 0xa9, 0xb6, 0xab, 0x38}};

typedef BOOLEAN (*PPORT_GET_VALUE)(PVOID Context, PUCHAR Value);
typedef BOOLEAN (*PPORT_CHECK)(PVOID Context, PVOID Argument);

// Unlike the system's generic interface, the reference routines come before Context.
struct PortInterface {
    USHORT Size;
    USHORT Version;
    ULONG Reserved;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PVOID Context;
    // The routines a driver above may call, named by their place in the layout (which is fixed):
    // GetValue stores 10 in the byte it is given and succeeds; CheckFirst and CheckSecond are
    // one routine that accepts whatever it is asked, so a requester's checks always pass.
    PPORT_GET_VALUE GetValue;
    PPORT_CHECK CheckFirst;
    PPORT_CHECK CheckSecond;
};

static_assert(sizeof(PortInterface) == 56, "the port interface is 56 bytes");
static_assert(FIELD_OFFSET(PortInterface, InterfaceReference) == 8, "port interface layout");
static_assert(FIELD_OFFSET(PortInterface, Context) == 24, "port interface layout");
static_assert(FIELD_OFFSET(PortInterface, CheckSecond) == 48, "port interface layout");
