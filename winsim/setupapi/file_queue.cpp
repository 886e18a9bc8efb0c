// SetupAPI's file queues: opened, filled by the default handlers, scanned and closed.
#include "file_queue.h"

#include <winsim/departures.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace winsim::setupapi {

namespace {

std::mutex g_queuesLock;
// The handle is the queue's address and also the key, so an unknown handle is compared but not
// dereferenced.
std::unordered_map<FileQueue *, std::unique_ptr<FileQueue>> g_queues; // g_queuesLock

} // namespace

// The lock is released on return, so the pointer holds only until SetupCloseFileQueue is called
// for that handle.
FileQueue *QueueOf(HSPFILEQ handle) {
    std::lock_guard guard(g_queuesLock);
    auto found = g_queues.find(static_cast<FileQueue *>(handle));
    if (found == g_queues.end())
        return Fail(ERROR_INVALID_HANDLE, static_cast<FileQueue *>(nullptr));
    return found->second.get();
}

// Counts queues opened and not yet closed.
size_t LiveFileQueues() {
    std::lock_guard guard(g_queuesLock);
    return g_queues.size();
}

} // namespace winsim::setupapi

using namespace winsim::setupapi;

extern "C" {

HSPFILEQ WINAPI SetupOpenFileQueue(void) {
    auto queue = std::make_unique<FileQueue>();
    // Taken before the move below, which leaves `queue` empty.
    FileQueue *handle = queue.get();
    std::lock_guard guard(g_queuesLock);
    g_queues.emplace(handle, std::move(queue));
    return handle;
}

BOOL WINAPI SetupCloseFileQueue(HSPFILEQ QueueHandle) {
    std::lock_guard guard(g_queuesLock);
    // Erasing destroys the queue with its copies. Zero means the handle was not open, which covers
    // a second close.
    if (g_queues.erase(static_cast<FileQueue *>(QueueHandle)) == 0)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

BOOL WINAPI SetupScanFileQueueW(HSPFILEQ FileQueue, DWORD Flags, HWND,
                                PSP_FILE_CALLBACK_W CallbackRoutine, PVOID CallbackContext,
                                PDWORD Result) {
    const void *caller = __builtin_return_address(0);
    // The parameter hides the type of the same name here, hence `auto`.
    auto *queue = QueueOf(FileQueue);
    if (queue == nullptr)
        return FALSE;
    if (Flags != SPQ_SCAN_USE_CALLBACK) {
        winsim::Unmodelled("SetupScanFileQueueW", "flags other than SPQ_SCAN_USE_CALLBACK", caller);
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (CallbackRoutine == nullptr || Result == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *Result = 0;
    // The callback may queue or scan again: it runs on a copy.
    std::vector<FileCopy> copies = queue->Copies;
    // Copies queued by the callback are not reported in this scan, and the paths stay valid even
    // if it closes the queue.
    for (const auto &copy : copies) {
        // The callback gets the target path as an integer holding a pointer, good until the scan
        // returns.
        UINT answer = CallbackRoutine(CallbackContext, SPFILENOTIFY_QUEUESCAN,
                                      reinterpret_cast<UINT_PTR>(copy.Target.c_str()), 0);
        // A non-zero answer stops the scan, with that error.
        if (answer != 0)
            return Fail(answer, FALSE);
    }
    return TRUE;
}

} // extern "C"
