// The kernel debugger's output: DbgPrint text goes to standard error and into a log that tests
// read back.
#include <wdm.h>
#include <winsim/executive.h>
#include <winsim/trace.h>

#include <kernel/contract/format.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Never destroyed: threads may still print while the process exits.
std::mutex &LogLock() {
    static auto *lock = new std::mutex;
    return *lock;
}

std::string &Log() {
    static auto *log = new std::string;
    return *log;
}

// Guarded by the log's lock.
std::string &Label() {
    static auto *label = new std::string;
    return *label;
}
bool g_lineStarted = false; // the last text written to the stream did not end its line

} // namespace

ULONG DbgPrint(PCSTR Format, ...) {
    if (Format == nullptr)
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    std::string text;
    va_list args;
    va_start(args, Format);
    winsim::VFormat(text, Format, args); // the text stops at an invalid conversion
    va_end(args);
    // The stream is written under the lock too, so that it shows messages in the log's order.
    std::lock_guard<std::mutex> hold(LogLock());
    std::string shown;
    for (char c : text) {
        if (!g_lineStarted)
            shown += Label();
        shown += c;
        g_lineStarted = c != '\n';
    }
    fwrite(shown.data(), 1, shown.size(), stderr);
    fflush(stderr);
    Log() += text;
    return STATUS_SUCCESS;
}

namespace winsim {

std::string DebugOutput() {
    std::lock_guard<std::mutex> hold(LogLock());
    return Log();
}

void SetDebugOutputLabel(const std::string &label) {
    std::lock_guard<std::mutex> hold(LogLock());
    Label() = label;
}

void ClearDebugOutput() {
    std::lock_guard<std::mutex> hold(LogLock());
    Log().clear();
}

} // namespace winsim
