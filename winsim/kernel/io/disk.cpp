#include <kernel/contract/disk.h>

#include <text/case.h>
#include <text/utf.h>

#include <mutex>

namespace winsim::disk {

namespace {

std::mutex g_lock;
std::filesystem::path g_root;

using text::EqualNoCase;
using text::StartsWithNoCase;

} // namespace

void SetRoot(const std::filesystem::path &root) {
    std::lock_guard guard(g_lock);
    g_root = root;
}

std::filesystem::path Root() {
    std::lock_guard guard(g_lock);
    return g_root;
}

std::filesystem::path HostPath(const std::u16string &windowsPath) {
    std::filesystem::path root = Root();
    if (root.empty())
        return {};
    std::u16string path = windowsPath;
    if (StartsWithNoCase(path, u"\\??\\"))
        path = path.substr(4);
    // The prefix is 12 characters long, so "\SystemRoot\System32\x.sys" becomes
    // "C:\Windows\System32\x.sys".
    if (StartsWithNoCase(path, u"\\SystemRoot\\"))
        path = u"C:\\Windows\\" + path.substr(12);
    else if (!(path.size() >= 2 && path[1] == u':'))
        path = u"C:\\Windows\\" + path; // relative to the system root
    // Other drives and drive-relative paths such as "C:x" end here with an empty result.
    if (path.empty() || text::Upcase(path[0]) != u'C' || path.size() < 3 || path[2] != u'\\')
        return {};
    std::filesystem::path host = root / "C";
    std::u16string rest = path.substr(3);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == std::u16string::npos)
            end = rest.size();
        // Departure from Windows: a name that is no valid UTF-16 (an unpaired surrogate) has no
        // host name, so it is not on the disk; Windows would store it.
        auto converted = text::Utf16ToUtf8(std::u16string_view(rest).substr(start, end - start));
        if (!converted)
            return {};
        const std::string &part = *converted;
        if (!part.empty() && part != ".") {
            std::filesystem::path next = host / part;
            std::error_code ec;
            // The exact spelling wins; the folder is scanned only when that is missing. A
            // component with no match keeps the caller's spelling, so a file yet to be created
            // still gets a path.
            if (!std::filesystem::exists(next, ec) && std::filesystem::is_directory(host, ec)) {
                for (const auto &entry : std::filesystem::directory_iterator(host, ec))
                    if (EqualNoCase(entry.path().filename().string(), part)) {
                        next = entry.path();
                        break;
                    }
            }
            host = next;
        }
        start = end + 1;
    }
    return host;
}

} // namespace winsim::disk
