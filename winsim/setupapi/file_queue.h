// File queues: the copies a program, or a default handler with DI_NOVCP, queues for later.
#pragma once

#include "devices.h"
#include "driver_install.h"

namespace winsim::setupapi {

// A queue is used by one thread at a time, as SetupAPI asks of its callers; only the registry
// of open queues has a lock (file_queue.cpp).
struct FileQueue {
    std::vector<FileCopy> Copies;
};

// The queue behind a handle, or null with ERROR_INVALID_HANDLE set.
FileQueue *QueueOf(HSPFILEQ handle);

} // namespace winsim::setupapi
