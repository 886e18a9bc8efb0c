// Trace channels: parsing the channel list, writing and capturing the lines.
#include <kernel/contract/trace.h>

#include <text/utf.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace winsim {

namespace trace {
// One bit for each channel that is on; zero, the starting value, means no tracing.
std::atomic<uint32_t> g_channels{0};
}

namespace {

// Name must be lower case, since Parse lowers the words it compares with it.
struct Channel {
    const char *Name;
    TraceChannel Bit;
    const char *Shows;
};

constexpr Channel kChannels[] = {
    {"io", TraceIo,
     "requests sent to drivers and their completions: device, major and minor function, "
     "control code, status, information"},
    {"pnp", TracePnp,
     "Plug and Play: enumeration, new children and their IDs, driver loads, start, surprise "
     "removal, removal, eject, disable and enable, restart, rebalance"},
    {"power", TracePower, "system power changes and power requests"},
    {"registry", TraceRegistry, "calls on the registry: key and value names, operation, result"},
    {"setupapi", TraceSetupApi,
     "SetupAPI and configuration manager calls: device information sets, "
     "properties, installs, re-enumeration"},
};

// Guards the capture and orders whole lines on standard error.
struct Output {
    std::mutex Lock;
    bool Capturing = false;
    std::string Captured;
};

Output &Out() {
    static Output *output = new Output; // trace points may run while the process exits
    return *output;
}

// The line is put together before the lock is taken and written with one call under it. Capturing
// adds to standard error rather than replacing it. Whether the channel is on is not asked here, so
// ApplyTraceEnvironment can report an error with every channel off.
void Write(const char *prefix, const std::string &text) {
    std::string line = std::string("[") + prefix + "] " + text + "\n";
    std::lock_guard guard(Out().Lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (Out().Capturing)
        Out().Captured += line;
}

const char *PrefixOf(TraceChannel channel) {
    for (const Channel &c : kChannels)
        if (c.Bit == channel)
            return c.Name;
    // Reached when the value is not exactly one channel's bit, such as several combined.
    return "trace";
}

std::string KnownNames() {
    std::string names;
    for (const Channel &c : kChannels)
        names += std::string(c.Name) + ", ";
    return names + "all";
}

bool Blank(char c) {
    return c == ',' || c == ' ' || c == '\t';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The channels a list names, or false with the first unknown name in *error.
bool Parse(std::string_view list, uint32_t *channels, std::string *error) {
    // Gathered locally and stored only at the end, so a bad list leaves *channels untouched. "IO,
    // pnp" gives TraceIo | TracePnp; an empty list succeeds with 0.
    uint32_t found = 0;
    size_t at = 0;
    while (at < list.size()) {
        if (Blank(list[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < list.size() && !Blank(list[end]))
            ++end;
        std::string_view word = list.substr(at, end - at);
        at = end;
        // The lowered copy serves the comparison only; the error message quotes the word as it was
        // typed.
        std::string name;
        for (char c : word)
            name += Lower(c);
        if (name == "all") {
            found |= TraceAll;
            // Parsing goes on after "all", so an unknown word later in the list still fails it.
            continue;
        }
        bool known = false;
        for (const Channel &c : kChannels)
            if (name == c.Name) {
                found |= c.Bit;
                known = true;
            }
        if (!known) {
            if (error)
                *error = "unknown trace channel \"" + std::string(word) +
                         "\" (channels: " + KnownNames() + ")";
            return false;
        }
    }
    *channels = found;
    return true;
}

} // namespace

std::string TraceChannelList() {
    std::string text;
    for (const Channel &c : kChannels) {
        char line[24];
        // Pads the name to ten characters after two spaces, the same column as the fixed "all"
        // line below. The longest name, "setupapi", takes 12 characters and the terminator.
        std::snprintf(line, sizeof line, "  %-10s", c.Name);
        text += line + std::string(c.Shows) + "\n";
    }
    return text + "  all       every channel\n";
}

// Replaces the whole set, so an empty list switches every channel off. On an error the old set
// stays.
bool SetTraceChannels(std::string_view list, std::string *error) {
    uint32_t channels;
    if (!Parse(list, &channels, error))
        return false;
    trace::g_channels.store(channels, std::memory_order_relaxed);
    return true;
}

uint32_t TraceChannels() {
    return trace::g_channels.load(std::memory_order_relaxed);
}

bool TraceEnabled(TraceChannel channel) {
    return trace::On(channel);
}

void ApplyTraceEnvironment() {
    const char *list = std::getenv("WINSIM_TRACE");
    if (list == nullptr)
        return;
    uint32_t channels;
    std::string error;
    if (!Parse(list, &channels, &error)) {
        Write("trace", "WINSIM_TRACE: " + error + "; no channel switched on");
        return;
    }
    // Adds to the channels already on, where SetTraceChannels replaces them.
    trace::g_channels.fetch_or(channels, std::memory_order_relaxed);
}

// Starting again while a capture runs drops what was captured so far.
void StartTraceCapture() {
    std::lock_guard guard(Out().Lock);
    Out().Capturing = true;
    Out().Captured.clear();
}

// Returns a copy and lets the capture go on, so it can be read repeatedly.
std::string CapturedTrace() {
    std::lock_guard guard(Out().Lock);
    return Out().Captured;
}

void StopTraceCapture() {
    std::lock_guard guard(Out().Lock);
    Out().Capturing = false;
    Out().Captured.clear();
}

namespace trace {

// Does not test the channel; callers ask On first, which also spares them preparing the arguments.
void Line(TraceChannel channel, const char *format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    va_list again;
    // The text is formatted twice, once to measure and once to write. The first pass uses up args,
    // so the second needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        // One extra byte for the terminator vsnprintf writes, cut off again afterwards. When the
        // length is zero or an error, the text stays empty and only the prefix is written.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    Write(PrefixOf(channel), text);
}

std::string Text(const std::u16string &name) {
    return winsim::text::Utf16ToUtf8Shown(name);
}

} // namespace trace

} // namespace winsim
