// The cancel-safe queue, linked into the driver as the kit's static library links it for kernels
// that do not export it. Its routines are the kernel's own source (winsim/kernel/io/csq.cpp),
// compiled into this library under Kit names; this file binds the driver's imports to them.
#include <ntddk.h>

extern "C" {

NTSTATUS NTAPI KitCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp,
                                PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                                PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
NTSTATUS NTAPI KitCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp,
                                  PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                  PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                                  PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                  PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                  PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
VOID NTAPI KitCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context);
NTSTATUS NTAPI KitCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context,
                                 PVOID InsertContext);
PIRP NTAPI KitCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context);
PIRP NTAPI KitCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext);

// The driver's calls go through the import table: these slots bind them to the routines above
// rather than to a kernel that may not export them.
PVOID __imp_IoCsqInitialize = reinterpret_cast<PVOID>(KitCsqInitialize);
PVOID __imp_IoCsqInitializeEx = reinterpret_cast<PVOID>(KitCsqInitializeEx);
PVOID __imp_IoCsqInsertIrp = reinterpret_cast<PVOID>(KitCsqInsertIrp);
PVOID __imp_IoCsqInsertIrpEx = reinterpret_cast<PVOID>(KitCsqInsertIrpEx);
PVOID __imp_IoCsqRemoveIrp = reinterpret_cast<PVOID>(KitCsqRemoveIrp);
PVOID __imp_IoCsqRemoveNextIrp = reinterpret_cast<PVOID>(KitCsqRemoveNextIrp);

} // extern "C"
