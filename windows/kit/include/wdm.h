// The kernel header as mingw-w64 ships it, with what its copy lacks and the Driver Kit has: the
// ordered reads and writes of the Read*/Write* family, and the thread and process object types
// reached through the import table as the kit declares them.
#pragma once
#include_next <wdm.h>

#ifdef __cplusplus
extern "C" {
#endif

// x64 keeps stores and loads in order: a plain access is an acquire or release, as on the kit.
#define KESTREL_KIT_READ(Name, Type, Order)                                                        \
    FORCEINLINE Type Name(Type const volatile *Source) {                                           \
        return __atomic_load_n(Source, Order);                                                     \
    }
#define KESTREL_KIT_WRITE(Name, Type, Order)                                                       \
    FORCEINLINE VOID Name(Type volatile *Destination, Type Value) {                                \
        __atomic_store_n(Destination, Value, Order);                                               \
    }
KESTREL_KIT_READ(ReadBooleanNoFence, BOOLEAN, __ATOMIC_RELAXED)
KESTREL_KIT_READ(ReadBooleanAcquire, BOOLEAN, __ATOMIC_ACQUIRE)
KESTREL_KIT_READ(ReadULongNoFence, ULONG, __ATOMIC_RELAXED)
KESTREL_KIT_READ(ReadULongAcquire, ULONG, __ATOMIC_ACQUIRE)
KESTREL_KIT_READ(ReadNoFence, LONG, __ATOMIC_RELAXED)
KESTREL_KIT_READ(ReadAcquire, LONG, __ATOMIC_ACQUIRE)
KESTREL_KIT_WRITE(WriteBooleanNoFence, BOOLEAN, __ATOMIC_RELAXED)
KESTREL_KIT_WRITE(WriteBooleanRelease, BOOLEAN, __ATOMIC_RELEASE)
KESTREL_KIT_WRITE(WriteULongNoFence, ULONG, __ATOMIC_RELAXED)
KESTREL_KIT_WRITE(WriteULongRelease, ULONG, __ATOMIC_RELEASE)
KESTREL_KIT_WRITE(WriteNoFence, LONG, __ATOMIC_RELAXED)
KESTREL_KIT_WRITE(WriteRelease, LONG, __ATOMIC_RELEASE)
#undef KESTREL_KIT_READ
#undef KESTREL_KIT_WRITE

#ifdef __cplusplus
}
#endif

// mingw declares the kernel's exported object-type variables as imported data, so the name is
// the kernel's variable itself, whose value is the object type; the kit declares a pointer to it
// reached through the import table. Seen through the kit's spelling, *PsThreadType is then that
// value, as code written for the kit expects.
typedef POBJECT_TYPE __attribute__((may_alias)) KIT_IMPORTED_OBJECT_TYPE;
#define PsThreadType ((KIT_IMPORTED_OBJECT_TYPE *)&PsThreadType)
#define PsProcessType ((KIT_IMPORTED_OBJECT_TYPE *)&PsProcessType)

// The kit's IoSetCancelRoutine is a routine whose result a caller may ignore; mingw's macro makes
// every such call an unused value.
#undef IoSetCancelRoutine
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile *)&Irp->CancelRoutine,
                                                      (PVOID)CancelRoutine);
}
