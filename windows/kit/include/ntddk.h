// The kernel header as mingw-w64 ships it, with the names the Driver Kit documents here and
// mingw's copy keeps in <ntifs.h> only.
#pragma once
#include_next <ntddk.h>

#ifndef _NTIFS_INCLUDED_
#ifdef __cplusplus
extern "C" {
#endif
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject);
#ifdef __cplusplus
}
#endif
#endif
