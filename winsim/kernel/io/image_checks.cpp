// What a driver image's code leaves behind at its unload, found through the executive's own
// reports: pool blocks its code allocated, system threads still running its code.
#include "device.h"

#include <dlfcn.h>

#include <cstdlib>
#include <sstream>

namespace {

// The code address a pool report line names as the allocator: "symbol+0xoffset", resolved in
// the image (a symbol of another object resolves elsewhere), or a bare address.
const void *AllocatorAddress(void *image, const std::string &allocator) {
    if (allocator.rfind("0x", 0) == 0)
        return reinterpret_cast<const void *>(std::strtoull(allocator.c_str(), nullptr, 16));
    size_t plus = allocator.rfind('+');
    if (plus == std::string::npos)
        return nullptr;
    void *symbol = dlsym(image, allocator.substr(0, plus).c_str());
    if (symbol == nullptr)
        return nullptr;
    return static_cast<const char *>(symbol) +
           std::strtoull(allocator.c_str() + plus + 1, nullptr, 16);
}

} // namespace

namespace winsim::io {

std::string PoolLeftByImage(void *image, const void *start, size_t size) {
    static constexpr std::string_view kAllocatedBy = ", allocated by ";
    std::istringstream report(PoolReport());
    std::string left;
    for (std::string line; std::getline(report, line);) {
        size_t at = line.rfind(kAllocatedBy);
        if (at == std::string::npos)
            continue;
        const void *address = AllocatorAddress(image, line.substr(at + kAllocatedBy.size()));
        auto offset = static_cast<const char *>(address) - static_cast<const char *>(start);
        if (address != nullptr && offset >= 0 && static_cast<size_t>(offset) < size)
            left += line + '\n';
    }
    return left;
}

// PLACEHOLDER: the executive keeps no list of its system threads that could be read here (only
// their count, LiveSystemThreads()), so threads left running an image's code are not found yet.
// It needs an accessor to the live system threads' start routines from thread.cpp.
size_t SystemThreadsInImage(const void *, size_t) {
    return 0;
}

} // namespace winsim::io
