// Kernel contract. Included by the kernel's parts and, above, by the Win32 layer, whose file,
// handle and device calls are opens and requests of the I/O manager; tests include it to create
// test drivers.
//
// Internal contracts between the parts of winsim's I/O manager: the IRP core (irp.cpp, csq.cpp,
// mdl.cpp, request.cpp), devices, drivers and opens (driver.cpp, device.cpp, namespace.cpp,
// file.cpp), and the programs' calls (winsim/user).
#pragma once

#include <kernel/contract/ke.h>
#include <kernel/contract/se.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace winsim::io {

constexpr ULONG kIrpTag = ' prI';    // "Irp "
constexpr ULONG kMdlTag = ' ldM';    // "Mdl "
constexpr ULONG kBufferTag = 'fBoI'; // "IoBf": system buffers of requests the I/O manager builds

// ---------------------------------------------------------------------------------------------
// Drivers (driver.cpp)

// Loads a driver image (a shared object exporting DriverEntry) from a host path, creates its
// driver object named \Driver\<service> and calls DriverEntry with the registry path
// \Registry\Machine\System\CurrentControlSet\Services\<service>. On failure nothing is left.
NTSTATUS LoadDriverImage(const std::u16string &service, const std::filesystem::path &image,
                         PDRIVER_OBJECT *driver);
// The same for a driver linked into the calling program (tests' small drivers).
NTSTATUS CreateDriver(const std::u16string &service, PDRIVER_INITIALIZE entry,
                      PDRIVER_OBJECT *driver);
// Calls DriverUnload and releases the driver; the verifier bug-checks when the driver leaves
// devices, system threads or (for images) pool behind.
NTSTATUS UnloadDriver(PDRIVER_OBJECT driver);
// Plug and Play drivers are unloaded by the system once their last device is deleted.
void SetUnloadWhenNoDevices(PDRIVER_OBJECT driver, bool unload);

// ---------------------------------------------------------------------------------------------
// Opens, cleanup and close (file.cpp)

struct OpenParameters {
    std::u16string Path;       // \Device\X, \DosDevices\COM3, \??\..., \\.\COM3 or \\?\ paths
    ACCESS_MASK DesiredAccess; // generic rights allowed
    ULONG ShareAccess;
    bool Synchronous; // FO_SYNCHRONOUS_IO: requests wait for their completion
    KPROCESSOR_MODE RequestorMode;
    bool CheckAccess; // kernel opens skip the security check unless asked
};

// The I/O manager's create: resolves the name through symbolic links to a device, refuses
// deleted or initialising devices, checks the named device's security descriptor against the
// caller's token (se::CurrentToken()), enforces exclusivity on the named device, creates the
// file object and sends IRP_MJ_CREATE to the top of the device's stack. On success *file holds
// one reference and *granted the granted access; the file object is an object of type
// FileObjectType: its handles' last close sends IRP_MJ_CLEANUP, its last reference IRP_MJ_CLOSE.
NTSTATUS OpenDevice(const OpenParameters &open, PFILE_OBJECT *file, ACCESS_MASK *granted);
extern POBJECT_TYPE FileObjectType;

// The symbolic links of the DOS device directory (\??\): each link's name there ("COM1") and its
// target ("\Device\Serial0"), in no particular order (namespace.cpp).
std::vector<std::pair<std::u16string, std::u16string>> DosDeviceLinks();

// The device requests on a file go to: the top of the stack of the device the open reached
// (request.cpp).
PDEVICE_OBJECT TargetOf(PFILE_OBJECT file);

// ---------------------------------------------------------------------------------------------
// Requests on files (request.cpp)

struct FileRequest {
    UCHAR Major;         // IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_FLUSH_BUFFERS
    ULONG IoControlCode; // device control only
    PVOID InputBuffer;   // write data or control input
    ULONG InputLength;
    PVOID OutputBuffer; // read buffer or control output
    ULONG OutputLength;
    LONGLONG ByteOffset;
    PIO_STATUS_BLOCK UserIosb; // written at completion (may be an OVERLAPPED's first fields)
    PKEVENT UserEvent;         // signalled at completion; may be null
    KPROCESSOR_MODE RequestorMode;
    bool UserEventIsObject = false; // UserEvent is an event object's body: the request holds it
    // Queued as a user APC to the requesting thread at completion, ApcRoutine(ApcContext,
    // UserIosb, 0), unless the request failed without pending (ReadFileEx, NtReadFile's APC).
    PIO_APC_ROUTINE ApcRoutine = nullptr;
    PVOID ApcContext = nullptr;
};

// A read (into buffer) or a write (from it) of length bytes.
inline FileRequest TransferRequest(bool write, PVOID buffer, ULONG length) {
    FileRequest request{};
    request.Major = write ? IRP_MJ_WRITE : IRP_MJ_READ;
    (write ? request.InputBuffer : request.OutputBuffer) = buffer;
    (write ? request.InputLength : request.OutputLength) = length;
    return request;
}

// Builds the IRP as the I/O manager does for the transfer method (buffered, direct, neither;
// for reads and writes by the top device's flags), checks a control code's access bits against
// the handle's granted access (STATUS_ACCESS_DENIED before any IRP exists), queues it to the
// calling thread and sends it. On a synchronous file object a pending request is waited for and
// its final status returned; otherwise STATUS_PENDING is returned and completion writes UserIosb
// and signals UserEvent (or the file object's event).
NTSTATUS SendFileRequest(PFILE_OBJECT file, ACCESS_MASK granted, const FileRequest &request);

// Cancels requests queued to threads: of one file (any thread when `thread` is null), or only
// the one whose UserIosb is `iosb` when it is not null. Returns how many were found.
size_t CancelFileRequests(PFILE_OBJECT file, PKTHREAD thread, PIO_STATUS_BLOCK iosb);

// Sends a request built by the I/O manager itself (create, cleanup, close) to a device and
// waits for it: returns the final status and, in *information, the byte count.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR *information = nullptr);

// ---------------------------------------------------------------------------------------------
// IRP core (irp.cpp)

// IoAllocateIrp for the system's own requests (Plug and Play, cleanup and close): these cannot
// fail, as Windows draws them from a reserve, so pool failure injection never reaches them.
PIRP AllocateSystemIrp(CCHAR stackSize);
// Queues a threaded IRP to the calling thread (IoQueueThreadIrp): completion removes it, thread
// end cancels it and waits for it.
void QueueThreadIrp(PIRP irp);
// Called when a thread ends: cancels its queued IRPs and waits until they complete.
void CancelThreadIo(PKTHREAD thread);
// Marks the location the IRP's next IoCallDriver will use as pending on the driver's behalf,
// for a request the system passes on later: the sender's IoCallDriver returns STATUS_PENDING.
void MarkNextPendingBySystem(PIRP irp);
// Completion routines in code loaded at [start, start + size) that IRPs sent and not yet
// completed past them still hold.
size_t CompletionRoutinesIn(const void *start, size_t size);
// The I/O manager's worker threads, started at boot so that no driver's call has to create one
// (work_item.cpp, driver.cpp, irp_checks.cpp); throw std::system_error when the host cannot.
void StartWorkItemQueues();
void StartUnloadWorker();
void StartForcedCompletions();

// Called when the last open of a device is gone (Plug and Play installs it at boot: a
// surprise-removed device gets its remove request then); null for none.
using LastOpenHook = void (*)(PDEVICE_OBJECT device);
void SetLastOpenHook(LastOpenHook hook);

// IRPs allocated and not yet freed (shutdown leak check).
size_t LiveIrps();
// The requests part of the hang report: every IRP sent and not yet completed back, with the
// device it is at, its request and its age.
std::string PendingIrpsReport();

// A device as traces and reports name it: its name, or its driver's name and its address when
// unnamed.
std::string DeviceText(PDEVICE_OBJECT device);

} // namespace winsim::io
