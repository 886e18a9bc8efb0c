// The configuration manager: device nodes, their status and place in the tree, their interfaces
// and their hardware resources.
#pragma once

#include <windows.h>

// Declares the types, codes and calls through which programs walk the device tree and read what
// each node uses. A caller may connect to a machine, locates a node by its device ID and moves on
// through child, sibling and parent. From a node it reaches a logical configuration, then its
// resource descriptors one after another, and copies each into the record for its type.
// Configuration and descriptor handles have their own free calls. Interface lists are fetched
// apart from this, by class GUID, asking for the size first.
typedef DWORD CONFIGRET;
typedef DWORD DEVINST, *PDEVINST;
typedef WCHAR *DEVINSTID_W;
typedef HANDLE HMACHINE, *PHMACHINE;
typedef DWORD_PTR LOG_CONF, *PLOG_CONF;
typedef DWORD_PTR RES_DES, *PRES_DES;
typedef ULONG RESOURCEID, *PRESOURCEID;

#define MAX_DEVICE_ID_LEN 200
#define MAX_CLASS_NAME_LEN 32

// Results are CR codes, not Win32 error codes, and success is zero, so they are compared with
// CR_SUCCESS rather than tested as a BOOL.
#define CR_SUCCESS 0x00000000
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_INVALID_RES_DES 0x00000006
#define CR_INVALID_LOG_CONF 0x00000007
#define CR_NO_MORE_LOG_CONF 0x0000000E
#define CR_NO_MORE_RES_DES 0x0000000F
#define CR_FAILURE 0x00000013
#define CR_REMOTE_COMM_FAILURE 0x00000030
#define CR_ACCESS_DENIED 0x00000033
#define CR_INVALID_DEVICE_ID 0x0000001E
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE
#define CR_BUFFER_SMALL 0x0000001A
#define CR_NO_SUCH_DEVICE_INTERFACE 0x00000037
#define CR_INVALID_DATA 0x0000001F

// Status bits of device nodes.
#define DN_ROOT_ENUMERATED 0x00000001
#define DN_DRIVER_LOADED 0x00000002
#define DN_ENUM_LOADED 0x00000004
#define DN_STARTED 0x00000008
// The problem number from CM_Get_DevNode_Status_Ex has meaning when this bit is set.
#define DN_HAS_PROBLEM 0x00000400
#define DN_DISABLEABLE 0x00002000
#define DN_REMOVABLE 0x00004000
#define DN_PRIVATE_PROBLEM 0x00008000
#define DN_NT_ENUMERATOR 0x00800000
#define DN_NT_DRIVER 0x01000000

// Problem codes of device nodes.
#define CM_PROB_NOT_CONFIGURED 0x00000001
#define CM_PROB_FAILED_START 0x0000000A
#define CM_PROB_DISABLED 0x00000016
#define CM_PROB_FAILED_INSTALL 0x0000001C
#define CM_PROB_HARDWARE_DISABLED 0x0000001D
#define CM_PROB_FAILED_ADD 0x0000001F
#define CM_PROB_DRIVER_FAILED_LOAD 0x00000027

// This is zero, so it is the default and cannot be tested for as a bit.
#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001

#define CM_REENUMERATE_NORMAL 0x00000000
#define CM_REENUMERATE_SYNCHRONOUS 0x00000001

// Logical configurations and resource types.
#define BASIC_LOG_CONF 0x00000000
#define FILTERED_LOG_CONF 0x00000001
#define ALLOC_LOG_CONF 0x00000002
#define BOOT_LOG_CONF 0x00000003
#define FORCED_LOG_CONF 0x00000004
#define OVERRIDE_LOG_CONF 0x00000005

// All and None share the value zero: as a filter it asks for every type, as a type found it means
// no resource.
#define ResType_All 0x00000000
#define ResType_None 0x00000000
#define ResType_Mem 0x00000001
#define ResType_IO 0x00000002
#define ResType_DMA 0x00000003
#define ResType_IRQ 0x00000004

#define fIOD_PortType 0x1
#define fIOD_Memory 0x0
#define fIOD_IO 0x1
// A mask over the decode bits: 0x0004, 0x0008 and 0x0010 all lie within 0x00FC.
#define fIOD_DECODE 0x00FC
#define fIOD_10_BIT_DECODE 0x0004
#define fIOD_12_BIT_DECODE 0x0008
#define fIOD_16_BIT_DECODE 0x0010
#define fIRQD_Share 0x1
// Exclusive and level are the zero values, so they are recognised by the share and edge bits being
// clear: flags of 0x2 mean an exclusive, edge-triggered interrupt.
#define fIRQD_Exclusive 0x0
#define fIRQD_Edge 0x2
#define fIRQD_Level 0x0
#define IOType_Range 0x1
#define IRQType_Range 0x1

#define MType_Range 0x1
#define DType_Range 0x1

// The descriptors are byte-packed.
#pragma pack(push, 1)
typedef struct Mem_Des_s {
    DWORD MD_Count;
    DWORD MD_Type;
    DWORDLONG MD_Alloc_Base;
    DWORDLONG MD_Alloc_End;
    DWORD MD_Flags;
    DWORD MD_Reserved;
} MEM_DES, *PMEM_DES;
typedef struct DMA_Des_s {
    DWORD DD_Count;
    DWORD DD_Type;
    DWORD DD_Flags;
    ULONG DD_Alloc_Chan;
} DMA_DES, *PDMA_DES;
// Packing matters here: the fields add up to 28 bytes, where natural alignment of the 64-bit
// members would pad the record to 32.
typedef struct IO_Des_s {
    DWORD IOD_Count;
    DWORD IOD_Type;
    DWORDLONG IOD_Alloc_Base;
    DWORDLONG IOD_Alloc_End;
    DWORD IOD_DesFlags;
} IO_DES, *PIO_DES;
// Differs from the 64-bit record only in the width of the affinity mask, giving 20 bytes instead
// of 24.
typedef struct IRQ_Des_32_s {
    DWORD IRQD_Count;
    DWORD IRQD_Type;
    DWORD IRQD_Flags;
    ULONG IRQD_Alloc_Num;
    ULONG32 IRQD_Affinity;
} IRQ_DES_32, *PIRQ_DES_32;
typedef struct IRQ_Des_64_s {
    DWORD IRQD_Count;
    DWORD IRQD_Type;
    DWORD IRQD_Flags;
    ULONG IRQD_Alloc_Num;
    ULONG64 IRQD_Affinity;
} IRQ_DES_64, *PIRQ_DES_64;
#pragma pack(pop)
// The plain name means the 64-bit record whatever the program's own bitness.
typedef IRQ_DES_64 IRQ_DES, *PIRQ_DES;

WINSIM_BEGIN_C

CONFIGRET CM_Connect_MachineW(PCWSTR UNCServerName, PHMACHINE phMachine);
CONFIGRET CM_Disconnect_Machine(HMACHINE hMachine);
CONFIGRET CM_Locate_DevNode_ExW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags,
                                HMACHINE hMachine);
CONFIGRET CM_Get_DevNode_Status_Ex(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                   ULONG ulFlags, HMACHINE hMachine);
CONFIGRET CM_Get_Device_ID_ExW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags,
                               HMACHINE hMachine);
// The length is in characters and leaves out the terminator, so the buffer for
// CM_Get_Device_ID_ExW needs one more.
CONFIGRET CM_Get_Device_ID_Size_Ex(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags,
                                   HMACHINE hMachine);
CONFIGRET CM_Get_Child_Ex(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags, HMACHINE hMachine);
CONFIGRET CM_Get_Sibling_Ex(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags,
                            HMACHINE hMachine);
CONFIGRET CM_Get_Parent_Ex(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags,
                           HMACHINE hMachine);
CONFIGRET CM_Reenumerate_DevNode_Ex(DEVINST dnDevInst, ULONG ulFlags, HMACHINE hMachine);
CONFIGRET CM_Get_First_Log_Conf_Ex(PLOG_CONF plcLogConf, DEVINST dnDevInst, ULONG ulFlags,
                                   HMACHINE hMachine);
// To get the first descriptor, pass the logical configuration's handle as rdResDes; after that,
// pass the previous descriptor.
CONFIGRET CM_Get_Next_Res_Des_Ex(PRES_DES prdResDes, RES_DES rdResDes, RESOURCEID ForResource,
                                 PRESOURCEID pResourceID, ULONG ulFlags, HMACHINE hMachine);
// The size is in bytes and sets the buffer for CM_Get_Res_Des_Data_Ex.
CONFIGRET CM_Get_Res_Des_Data_Size_Ex(PULONG pulSize, RES_DES rdResDes, ULONG ulFlags,
                                      HMACHINE hMachine);
CONFIGRET CM_Get_Res_Des_Data_Ex(RES_DES rdResDes, PVOID Buffer, ULONG BufferLen, ULONG ulFlags,
                                 HMACHINE hMachine);
CONFIGRET CM_Free_Log_Conf_Handle(LOG_CONF lcLogConf);
CONFIGRET CM_Free_Res_Des_Handle(RES_DES rdResDes);

// The size is in characters. The list can grow before it is fetched, so a caller should be ready
// for CR_BUFFER_SMALL and ask again.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                             DEVINSTID_W pDeviceID, ULONG ulFlags);
CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                        PWCHAR Buffer, ULONG BufferLen, ULONG ulFlags);

WINSIM_END_C

#define CM_Connect_Machine CM_Connect_MachineW
#define CM_Locate_DevNode_Ex CM_Locate_DevNode_ExW
#define CM_Get_Device_ID_Ex CM_Get_Device_ID_ExW
