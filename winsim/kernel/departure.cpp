// The record of unmodelled calls: what a driver or program asked for that winsim does not do as
// Windows would.
#include <kernel/contract/ke.h>

#include <winsim/departures.h>

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

namespace {

// Unmodelled joins the image its caller's address lies in, the call and the detail into one line,
// and keeps the first occurrence of that line in the single Record, under its lock.
// ExpectUnmodelled has to run before the call it excuses, because a use is sorted as expected or
// not when it is first met. CheckUnmodelled raises a bug check if unexpected uses were recorded,
// and ResetUnmodelled empties the record, declarations included.
struct Record {
    std::mutex Lock;
    std::vector<std::string> Uses; // in the order first met
    std::set<std::string> Seen;
    std::set<std::string> Expected; // calls
    std::vector<std::string> Unexpected;
};

Record &TheRecord() {
    static Record *record = new Record; // used until the process ends, by any thread
    return *record;
}

std::string ImageOf(const void *address) {
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fname)
        return std::filesystem::path(info.dli_fname).filename().string();
    return "unknown image";
}

} // namespace

namespace winsim {

void Unmodelled(const char *call, const std::string &what, const void *caller) {
    std::string use = ImageOf(caller) + ": " + call + ": " + what;
    Record &record = TheRecord();
    std::lock_guard guard(record.Lock);
    // A repeat of the same image, call and detail stops here, so it is neither stored nor printed
    // twice.
    if (!record.Seen.insert(use).second)
        return;
    record.Uses.push_back(use);
    bool expected = record.Expected.count(call) != 0;
    if (!expected)
        record.Unexpected.push_back(use);
    std::fprintf(stderr, "winsim: not modelled%s: %s\n", expected ? " (expected)" : "",
                 use.c_str());
    std::fflush(stderr);
}

void ExpectUnmodelled(const std::string &call) {
    Record &record = TheRecord();
    std::lock_guard guard(record.Lock);
    record.Expected.insert(call);
}

std::vector<std::string> UnmodelledUses() {
    Record &record = TheRecord();
    std::lock_guard guard(record.Lock);
    return record.Uses;
}

} // namespace winsim

namespace winsim::ke {

void ResetUnmodelled() {
    Record &record = TheRecord();
    std::lock_guard guard(record.Lock);
    record.Uses.clear();
    record.Seen.clear();
    record.Expected.clear();
    record.Unexpected.clear();
}

void CheckUnmodelled() {
    std::string uses;
    {
        // The inner scope releases the lock before BugCheck runs; the mutex is not recursive, so a
        // path from there back into this record would deadlock.
        Record &record = TheRecord();
        std::lock_guard guard(record.Lock);
        for (const std::string &use : record.Unexpected)
            uses += "\n  " + use;
    }
    if (!uses.empty())
        BugCheck(WINSIM_UNMODELLED_CALL,
                 ("calls winsim does not model, not declared expected:" + uses).c_str());
}

} // namespace winsim::ke
