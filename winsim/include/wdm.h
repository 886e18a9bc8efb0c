// The kernel services WDM drivers call: IRQL, locks, dispatcher objects, threads, pool, time,
// strings, lists and interlocked operations.
#pragma once

#include <ntdef.h>
#include <string.h>
#include <winsim_security_types.h>

// ---------------------------------------------------------------------------------------------
// IRQL

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
// A thread at this level or above must not block, so waits that may sleep belong below it.
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// ---------------------------------------------------------------------------------------------
// Dispatcher objects. The first 24 bytes of every waitable object.

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Reserved1;
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

// The header comes first, so a pointer to the event is also a pointer to its header; that lets
// KeWaitForSingleObject take a PVOID for different kinds of object.
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

typedef struct _FAST_MUTEX {
    volatile LONG Count;
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX, KGUARDED_MUTEX, *PKGUARDED_MUTEX;

// A deferred procedure call: a routine queued to run soon at DISPATCH_LEVEL.
typedef struct _KDPC *PKDPC, *PRKDPC;
// This is a function type, so a driver can declare its routine with it and have the compiler check
// the signature.
typedef VOID KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE {
    LowImportance,
    MediumImportance,
    HighImportance,
    MediumHighImportance,
} KDPC_IMPORTANCE;

// DeferredContext is fixed by KeInitializeDpc, while the two system arguments come with each
// KeInsertQueueDpc. The object holds a single list entry, so it can stand in the queue once at a
// time and must stay in memory until its routine has started.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    ULONG Reserved;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData; // non-null while the DPC is queued
} KDPC;

// A notification timer stays signalled and releases all its waiters; a synchronization timer
// releases one and resets itself.
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

// A waitable timer: signalled when its due time comes, optionally queueing a DPC.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime; // interrupt time at which it expires, while set
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;      // milliseconds; 0 for a one-shot timer
    BOOLEAN Inserted; // set: in the timer queue
    BOOLEAN Absolute; // due time given as system time, so setting the clock moves it
    USHORT Reserved;
} KTIMER, *PKTIMER, *PRKTIMER;

// Rundown protection: references to a shared object that a rundown waits out.
typedef struct _EX_RUNDOWN_REF {
    // Both members are the same pointer-sized word, so one atomic operation can change the whole
    // state.
    union {
        volatile ULONG_PTR Count;
        volatile PVOID Ptr;
    };
} EX_RUNDOWN_REF, *PEX_RUNDOWN_REF;

// These types are named without a body, so code using this header can pass their pointers around
// but not reach into them.
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD *PETHREAD;
typedef struct _KPROCESS *PKPROCESS, *PRKPROCESS;
typedef struct _EPROCESS *PEPROCESS;
typedef struct _OBJECT_TYPE *POBJECT_TYPE;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// The sizes include alignment padding. An event is 4 one-byte fields, a 4-byte state and two
// 8-byte links: 24. The semaphore adds a 4-byte limit and 4 of padding: 32. The fast mutex is 8 +
// 8 + 8 + 24 + 8 = 56, with its three 4-byte fields each padded to 8. Adding or reordering fields
// can break the build here.
C_ASSERT(sizeof(KEVENT) == 24);
C_ASSERT(sizeof(KSEMAPHORE) == 32);
C_ASSERT(sizeof(FAST_MUTEX) == 56);
C_ASSERT(sizeof(KSPIN_LOCK) == 8);
C_ASSERT(sizeof(KDPC) == 64);
C_ASSERT(sizeof(KTIMER) == 64);
C_ASSERT(sizeof(EX_RUNDOWN_REF) == 8);

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
} KWAIT_REASON;

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// This is the number of priority levels, one above the highest valid priority, 31.
#define MAXIMUM_PRIORITY 32

#define EVENT_INCREMENT 1
#define IO_NO_INCREMENT 0
#define IO_SERIAL_INCREMENT 2
#define SEMAPHORE_INCREMENT 1

#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE *PKSTART_ROUTINE;

// ---------------------------------------------------------------------------------------------
// Time

typedef struct _KSYSTEM_TIME {
    // The upper half is stored twice so that a reader can detect a torn value. When the time
    // passes from 0:FFFFFFFF to 1:00000000, a reader that mixes old and new halves could be off by
    // 2^32 units. Reading High1Time, LowPart, then High2Time, the reverse of the writer's order,
    // shows unequal upper halves during an update.
    ULONG LowPart;
    LONG High1Time;
    LONG High2Time;
} KSYSTEM_TIME, *PKSYSTEM_TIME;

// The page the kernel shares with every process; the clock writes High2Time, LowPart and
// High1Time in that order, readers loop until High1Time equals High2Time.
typedef struct _KUSER_SHARED_DATA {
    // Two 4-byte fields put InterruptTime at offset 8; its 12 bytes put SystemTime at 0x14, which
    // the assertion below checks.
    ULONG TickCountLowDeprecated;
    ULONG TickCountMultiplier;
    volatile KSYSTEM_TIME InterruptTime;
    volatile KSYSTEM_TIME SystemTime;
    volatile KSYSTEM_TIME TimeZoneBias;
} KUSER_SHARED_DATA, *PKUSER_SHARED_DATA;

C_ASSERT(FIELD_OFFSET(KUSER_SHARED_DATA, SystemTime) == 0x14);

WINSIM_BEGIN_C

// ---------------------------------------------------------------------------------------------
// Bug checks and debugging

DECLSPEC_NORETURN VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                                    ULONG_PTR P4);
DECLSPEC_NORETURN VOID KeBugCheck(ULONG BugCheckCode);
// KdPrint pastes its argument straight after this name, so it needs double parentheses:
// KdPrint(("n=%d\n", n)) becomes DbgPrint ("n=%d\n", n).
ULONG DbgPrint(PCSTR Format, ...);
VOID WinsimPagedCode(PCSTR Function);
// ASSERT calls this with the expression's text when the expression is zero. Being an expression
// itself, ASSERT can stand wherever a void expression is allowed, and its condition is evaluated
// in every build.
DECLSPEC_NORETURN VOID WinsimAssertFailed(PCSTR Expression, PCSTR File, ULONG Line);

// ---------------------------------------------------------------------------------------------
// IRQL and spin locks

KIRQL KeGetCurrentIrql(VOID);
// The level stored in OldIrql is what the matching KeLowerIrql must receive; nested raises are
// undone in reverse order.
VOID KfRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(VOID);

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// The returned level must go back through KeReleaseSpinLock. The KeAcquireSpinLock macro stores it
// through its second argument, which therefore has to be a pointer to a KIRQL.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL, such as DPC routines: no level is saved, so the release
// is KeReleaseSpinLockFromDpcLevel, which takes none.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);

// ---------------------------------------------------------------------------------------------
// Dispatcher objects and waits

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID KeClearEvent(PRKEVENT Event);
// Unlike KeClearEvent, this returns the previous state, so a caller can tell whether the event had
// been set.
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// The count after Adjustment must not exceed the limit given at initialization: with a limit of 5
// and a count of 4, an adjustment of 1 fits and 2 does not.
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Timeout is in 100 ns units: negative is relative, positive is an absolute system time, zero
// polls and a null pointer waits without limit. One second from now is -10000000. STATUS_TIMEOUT
// passes NT_SUCCESS, so a caller with a timeout must compare the status itself.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval);

VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The units differ: DueTime counts 100 ns and Period counts milliseconds. A 50 ms beat starting 50
// ms from now takes -500000 and 50. The result tells whether the timer was already in the queue.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Cancelling does not withdraw a DPC that the timer has already queued. Before freeing the timer,
// the DPC or its context, remove or flush that DPC as well.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE when the DPC is already queued; the new arguments are then not delivered, so they
// must not be the sole record of work to do.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Waits for queued DPCs to finish, so it has to be called below DISPATCH_LEVEL; call it after
// stopping whatever queues them.
VOID KeFlushQueuedDpcs(VOID);

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex);
// The mutex is not recursive: a thread that acquires it twice deadlocks on itself. Between acquire
// and release the thread runs at APC_LEVEL.
VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex);
VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);

VOID ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);
VOID ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);
// FALSE means that rundown has begun and the object must not be touched. Each TRUE is paired with
// one ExReleaseRundownProtection, or the waiter never wakes. The owner waits for the release, then
// marks completion, and may reinitialize the reference only after that.
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef);
VOID ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef);
VOID ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef);
VOID ExRundownCompleted(PEX_RUNDOWN_REF RunRef);

// Lists guarded by a spin lock the routine takes itself.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock);
// Returns NULL for an empty list, unlike RemoveHeadList, since a separate emptiness test outside
// the lock could be out of date. A list used with these routines needs the same lock for all its
// accesses.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                              PSINGLE_LIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// ---------------------------------------------------------------------------------------------
// Threads and objects

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread(VOID);
// A critical region holds off the thread's normal kernel APCs, among them the one that suspends
// it; regions nest. KeAreApcsDisabled: TRUE inside one.
VOID KeEnterCriticalRegion(VOID);
VOID KeLeaveCriticalRegion(VOID);
BOOLEAN KeAreApcsDisabled(VOID);
PETHREAD PsGetCurrentThread(VOID);
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
HANDLE PsGetCurrentThreadId(VOID);

extern POBJECT_TYPE *PsThreadType;
extern POBJECT_TYPE *ExEventObjectType;

// The reference keeps the object alive independently of the handle. To wait for a system thread to
// end, reference its handle as *PsThreadType, ZwClose the handle, wait on the object, then call
// ObDereferenceObject once.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID *Object, POBJECT_HANDLE_INFORMATION HandleInformation);
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
NTSTATUS ZwClose(HANDLE Handle);

// A handle to an object the caller holds a pointer to. KernelMode checks no access; UserMode
// checks DesiredAccess against the object's security for the calling thread's token.
// PassedAccessState must be null.
typedef struct _ACCESS_STATE *PACCESS_STATE;
NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes,
                               PACCESS_STATE PassedAccessState, ACCESS_MASK DesiredAccess,
                               POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PHANDLE Handle);

// Absolute security descriptors, built call by call.
NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision);
NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent,
                                      PACL Dacl, BOOLEAN DaclDefaulted);
BOOLEAN RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);

// ---------------------------------------------------------------------------------------------
// Pool

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Charged to the requesting process's pool quota until freed; with
// POOL_QUOTA_FAIL_INSTEAD_OF_RAISE in the pool type a request beyond the quota returns null.
#define POOL_QUOTA_FAIL_INSTEAD_OF_RAISE 8
PVOID ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);

// ---------------------------------------------------------------------------------------------
// Time

extern KUSER_SHARED_DATA *const WinsimSharedUserData;
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
// This is the number of 100 ns units per tick, so ticks times this value give elapsed time: at an
// increment of 156250, 64 ticks are 10000000 units, or one second.
ULONG KeQueryTimeIncrement(VOID);
ULONGLONG KeQueryInterruptTime(VOID);
ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp);
// This spins without giving up the processor, so keep it to very short delays and use
// KeDelayExecutionThread for longer ones.
VOID KeStallExecutionProcessor(ULONG MicroSeconds);
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

// ---------------------------------------------------------------------------------------------
// Strings and memory

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// The descriptor points at the source characters without copying them, so the source must outlive
// it and RtlFreeAnsiString must not be called on it.
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString);
// With AllocateDestinationString TRUE the caller must later free the buffer with
// RtlFreeUnicodeString; with FALSE the destination must already have a buffer and MaximumLength.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
// There is no status: text beyond the destination's MaximumLength is cut silently. The append
// routines below return one instead.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
// Returns the count of matching leading bytes, so equality is a result equal to Length, not zero
// as with memcmp.
SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

WINSIM_END_C

#define SharedUserData (WinsimSharedUserData)

#define KeRaiseIrql(a, b) KfRaiseIrql(a, b)
#define KeAcquireSpinLock(SpinLock, OldIrql) *(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock)

// Pageable code must never run at DISPATCH_LEVEL or above.
#define PAGED_CODE() WinsimPagedCode(__func__)
#define PAGED_CODE_LOCKED() ((void)0)

#define KdPrint(_x_) DbgPrint _x_
#define KdBreakPoint() ((void)0)
#define ASSERT(e) ((e) ? (void)0 : WinsimAssertFailed(#e, __FILE__, __LINE__))

#define RtlCopyMemory(d, s, l) memcpy((d), (s), (l))
#define RtlMoveMemory(d, s, l) memmove((d), (s), (l))
#define RtlFillMemory(d, l, f) memset((d), (f), (l))
#define RtlZeroMemory(d, l) memset((d), 0, (l))
#define RtlEqualMemory(d, s, l) (!memcmp((d), (s), (l)))

// ---------------------------------------------------------------------------------------------
// Doubly and singly linked lists. A corrupted link is fatal, as it is on Windows.

FORCEINLINE VOID WinsimListCorrupt(PLIST_ENTRY Entry) {
    // KeBugCheckEx does not return, so the list routines call this before their first write and
    // need no error path: a damaged list is left as found.
    KeBugCheckEx(0x00000139, 3, (ULONG_PTR)Entry, 0, 0); // KERNEL_SECURITY_CHECK_FAILURE
}

// The head is a sentinel in a ring, so links are never null and inserting or removing needs no
// special case for the ends. Run this before any other list routine.
FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) {
    return ListHead->Flink == ListHead;
}

FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    // Both neighbours must still point at Entry. Entry's own links are not cleared, so with H, A,
    // B a second removal of A finds B->Blink at H and stops here.
    if (Flink->Blink != Entry || Blink->Flink != Entry)
        WinsimListCorrupt(Entry);
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    // TRUE means the list is now empty: removing A from H, A leaves both neighbours equal to H,
    // while from H, A, B they are B and H.
    return (BOOLEAN)(Flink == Blink);
}

// On an empty list the checks pass and the head itself is returned, not NULL, so test IsListEmpty
// first.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    if (Entry->Blink != ListHead || Flink->Blink != Entry)
        WinsimListCorrupt(ListHead);
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Entry->Flink != ListHead || Blink->Flink != Entry)
        WinsimListCorrupt(ListHead);
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

// Together with RemoveHeadList this gives first-in, first-out order. The caller provides the
// locking, since four links change in separate writes.
FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    if (Blink->Flink != ListHead)
        WinsimListCorrupt(ListHead);
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    if (Flink->Blink != ListHead)
        WinsimListCorrupt(ListHead);
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// ListToAppend is the first entry of a ring without a head; a real list head passed here would
// become an element. Appending X, Y to H, A gives H, A, X, Y: A leads to X, Y leads back to H. X's
// Blink must be overwritten last, because it is how Y is found.
FORCEINLINE VOID AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend) {
    PLIST_ENTRY ListEnd = ListHead->Blink;
    ListHead->Blink->Flink = ListToAppend;
    ListHead->Blink = ListToAppend->Blink;
    ListToAppend->Blink->Flink = ListHead;
    ListToAppend->Blink = ListEnd;
}

// Returns NULL when empty; the popped entry keeps its old Next.
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != NULL)
        ListHead->Next = FirstEntry->Next;
    return FirstEntry;
}

FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// ---------------------------------------------------------------------------------------------
// Interlocked operations: full barriers, as on x64.

FORCEINLINE LONG InterlockedIncrement(volatile LONG *Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// The new value is returned, so of several threads dropping references exactly one sees 0 and can
// do the cleanup.
FORCEINLINE LONG InterlockedDecrement(volatile LONG *Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(volatile LONG *Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition, while InterlockedAdd returns the one after: from 5,
// adding 3 gives 5 here and 8 there.
FORCEINLINE LONG InterlockedExchangeAdd(volatile LONG *Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAdd(volatile LONG *Addend, LONG Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedCompareExchange(volatile LONG *Destination, LONG Exchange,
                                            LONG Comparand) {
    // On failure the builtin writes the value it found into the local Comparand; on success the
    // two were equal. Either way Comparand ends as the prior value, so the caller detects success
    // by comparing the result with what it passed. The false argument asks for the strong form,
    // which does not fail spuriously.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// Returns the bits before the change: OR of 1 into 4 returns 4 and leaves 5, so a caller can see
// whether it was the one to set a flag.
FORCEINLINE LONG InterlockedOr(volatile LONG *Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(volatile LONG *Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedXor(volatile LONG *Destination, LONG Value) {
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedIncrement64(volatile LONG64 *Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedDecrement64(volatile LONG64 *Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchange64(volatile LONG64 *Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(volatile LONG64 *Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedCompareExchange64(volatile LONG64 *Destination, LONG64 Exchange,
                                                LONG64 Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// A result equal to Comparand means the exchange happened. Installing a pointer over NULL returns
// NULL to the winner and the installed pointer to the others.
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange,
                                                    PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}

// Single reads and writes of flags other threads change, without ordering beyond the access.
FORCEINLINE BOOLEAN ReadBooleanNoFence(BOOLEAN const volatile *Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
// Pairs with WriteBooleanRelease: a reader that sees the flag written there also sees the data
// stored before it. The NoFence forms give no such promise.
FORCEINLINE BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile *Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE ULONG ReadULongAcquire(ULONG const volatile *Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteBooleanNoFence(BOOLEAN volatile *Destination, BOOLEAN Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteBooleanRelease(BOOLEAN volatile *Destination, BOOLEAN Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

#include <wdm_io.h>
#include <wdm_cm.h>
