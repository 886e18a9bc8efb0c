#include "disk.h"

#include "../format.h"

#include <cctype>
#include <mutex>

namespace winsim::disk {

namespace {

std::mutex g_lock;
std::filesystem::path g_root;

char16_t Upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
}

bool StartsWithNoCase(const std::u16string &text, const std::u16string &prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Upper(text[i]) != Upper(prefix[i]))
            return false;
    return true;
}

bool EqualNoCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

void SetRoot(const std::filesystem::path &root) {
    std::lock_guard guard(g_lock);
    g_root = root;
}

std::filesystem::path Root() {
    std::lock_guard guard(g_lock);
    return g_root;
}

std::string Utf8(const std::u16string &text) {
    return NarrowFromWide(reinterpret_cast<const wchar_t *>(text.data()), text.size());
}

std::u16string Utf16(const std::string &text) {
    return WideFromNarrow(text.data(), text.size());
}

std::filesystem::path HostPath(const std::u16string &windowsPath) {
    std::filesystem::path root = Root();
    if (root.empty())
        return {};
    std::u16string path = windowsPath;
    if (StartsWithNoCase(path, u"\\??\\"))
        path = path.substr(4);
    if (StartsWithNoCase(path, u"\\SystemRoot\\"))
        path = u"C:\\Windows\\" + path.substr(12);
    else if (!(path.size() >= 2 && path[1] == u':'))
        path = u"C:\\Windows\\" + path; // relative to the system root
    if (Upper(path[0]) != u'C' || path.size() < 3 || path[2] != u'\\')
        return {};
    std::filesystem::path host = root / "C";
    std::u16string rest = path.substr(3);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == std::u16string::npos)
            end = rest.size();
        std::string part = Utf8(rest.substr(start, end - start));
        if (!part.empty() && part != ".") {
            std::filesystem::path next = host / part;
            std::error_code ec;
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
