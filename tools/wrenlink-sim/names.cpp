// The names and texts the simulator's commands show and take: statuses, Win32 errors, device
// problems, distributor settings and the filter's state.
#include "script.h"

#include <cfgmgr32.h>
#include <winsim/executive.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

namespace wrensim {
// ---------------------------------------------------------------------------------------------
// Names of statuses, errors and device problems

struct Name {
    // Unsigned so that any Win32 code compares without sign trouble; NAMED casts to this type.
    uint32_t Value;
    const char *Text;
};

// The argument is used twice: the cast takes its value, and #x turns it into a string before the
// macro is expanded, so the text is the identifier and not the number behind it.
#define NAMED(x)                                                                                   \
    { static_cast<uint32_t>(x), #x }

// Searched from the top by Lookup, so the order of rows has no meaning. A code without a row still
// gets shown, as a bare number.
const Name kErrors[] = {
    NAMED(ERROR_INVALID_FUNCTION),
    NAMED(ERROR_FILE_NOT_FOUND),
    NAMED(ERROR_ACCESS_DENIED),
    NAMED(ERROR_INVALID_HANDLE),
    NAMED(ERROR_NOT_ENOUGH_MEMORY),
    NAMED(ERROR_NOT_READY),
    NAMED(ERROR_BAD_COMMAND),
    NAMED(ERROR_GEN_FAILURE),
    NAMED(ERROR_SHARING_VIOLATION),
    NAMED(ERROR_NOT_SUPPORTED),
    NAMED(ERROR_DEV_NOT_EXIST),
    NAMED(ERROR_INVALID_PARAMETER),
    NAMED(ERROR_SEM_TIMEOUT),
    NAMED(ERROR_INSUFFICIENT_BUFFER),
    NAMED(ERROR_BUSY),
    NAMED(ERROR_MORE_DATA),
    NAMED(ERROR_MR_MID_NOT_FOUND),
    NAMED(ERROR_OPERATION_ABORTED),
    NAMED(ERROR_IO_PENDING),
    NAMED(ERROR_DEVICE_NOT_CONNECTED),
    NAMED(ERROR_NOT_FOUND),
    NAMED(ERROR_NO_SYSTEM_RESOURCES),
};

// Rows are written out because each has four parts, which NAMED cannot build. The last two texts
// differ just for the missing driver, where the longer one adds that this is expected for ports.
const Problem kProblems[] = {
    {CM_PROB_FAILED_START, "CM_PROB_FAILED_START", "did not start", "did not start"},
    {CM_PROB_DISABLED, "CM_PROB_DISABLED", "disabled", "disabled"},
    // Ports wait for the port driver's package, which the simulated PC does not have yet.
    {CM_PROB_FAILED_INSTALL, "CM_PROB_FAILED_INSTALL", "no driver installed",
     "no function driver installed yet — expected for ports"},
    {CM_PROB_FAILED_ADD, "CM_PROB_FAILED_ADD", "its driver refused to add it",
     "its driver refused to add it"},
    {CM_PROB_DRIVER_FAILED_LOAD, "CM_PROB_DRIVER_FAILED_LOAD", "its driver did not load",
     "its driver did not load"},
};
#undef NAMED

// N is deduced from the array, so callers pass the table alone; a plain pointer would not match.
// The result points to a string literal and stays valid, but it is null for a value without a row,
// which the caller has to handle.
template <size_t N> const char *Lookup(const Name (&table)[N], uint32_t value) {
    for (const Name &n : table)
        if (n.Value == value)
            return n.Text;
    return nullptr;
}

// "STATUS_INVALID_PARAMETER (0xC000000D)"; unknown values in hex alone.
std::string StatusText(NTSTATUS status) {
    // The name may be null, which leaves the hex form alone. The cast to unsigned matters because
    // error statuses are negative as NTSTATUS, and 0xC000000D should show with exactly those
    // digits.
    const char *name = winsim::StatusName(status);
    std::string hex = Hex(static_cast<uint32_t>(status), 8);
    return name ? std::string(name) + " (" + hex + ")" : hex;
}

// Gives "Win32 error ERROR_ACCESS_DENIED (5)" for 5. A code that kErrors lacks, such as 9999,
// gives "Win32 error 9999".
std::string ErrorText(DWORD error) {
    const char *name = Lookup(kErrors, error);
    return "Win32 error " +
           (name ? std::string(name) + " (" + std::to_string(error) + ")" : std::to_string(error));
}

// Looks the text up as written first, then with "STATUS_" in front, so "INVALID_PARAMETER" is also
// looked up as "STATUS_INVALID_PARAMETER". Names go before numbers; text that fits neither yields
// nullopt.
std::optional<NTSTATUS> ParseStatus(const std::string &text) {
    for (const std::string &name : {text, "STATUS_" + text})
        if (auto status = winsim::StatusOfName(name))
            return status;
    // The prefix is demanded so that a plain decimal such as "5" is not taken for a status. The
    // cast turns 0xC000000D into the negative NTSTATUS with the same bits.
    if (text.starts_with("0x") || text.starts_with("0X"))
        if (auto value = ParseNumber(text))
            return static_cast<NTSTATUS>(*value);
    return std::nullopt;
}

// The pointer leads into the constant table, so callers may keep it. Code 0 and codes without a
// row give null, which StateText relies on to add nothing.
const Problem *FindProblem(uint32_t code) {
    for (const Problem &p : kProblems)
        if (p.Code == code)
            return &p;
    return nullptr;
}

// "not started, driver Kestrel; problem 39": what a listing shows, its legend the rest.
std::string ShortStateText(const winsim::DeviceNodeInfo &device) {
    // The driver and the problem are appended only when there is one: an empty service name or a
    // problem of 0 leaves its part out. The problem number has to stay last, because StateText
    // continues the text right after it.
    std::string text = device.Started ? "started" : "not started";
    if (!device.Service.empty())
        text += ", driver " + Utf8(device.Service);
    if (device.Problem != 0)
        text += "; problem " + std::to_string(device.Problem);
    return text;
}

// Extends ShortStateText with the problem's name and meaning: a stopped device without a driver
// and with problem 22 reads "not started; problem 22 CM_PROB_DISABLED (disabled)". A problem
// without a row keeps its number alone.
std::string StateText(const winsim::DeviceNodeInfo &device) {
    std::string text = ShortStateText(device);
    if (const Problem *p = FindProblem(device.Problem))
        text += std::string(" ") + p->Name + " (" + p->Meaning + ")";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Distributor settings and the filter's state

// "none" or a serial number.
std::optional<ULONG> ParsePort(const std::string &text) {
    // An explicit "none" returns a value, kNoPort, while nullopt is left to mean that the text
    // could not be read.
    if (text == "none")
        return kNoPort;
    return ParseNumber(text);
}

// The result is the complaint, so nullopt means success. The settings are reset first and filled
// word by word; after a complaint they hold whatever the earlier words set, so use them only on
// success.
std::optional<std::string> ParseSettings(const std::vector<std::string> &words,
                                         DistributorSettings &settings) {
    settings = DistributorSettings{};
    // These two stay in place when no word names the field, so leaving out exclude or target means
    // the same as "none".
    settings.ExcludedPort = kNoPort;
    settings.TargetPort = kNoPort;
    std::set<std::string> named;
    for (const std::string &word : words) {
        size_t equals = word.find('=');
        if (equals == std::string::npos)
            return "'" + word + "' is not FIELD=VALUE";
        // Splits at the first equals sign, so later ones belong to the value. An empty field name
        // passes this step and ends as an unknown field.
        std::string field = word.substr(0, equals), value = word.substr(equals + 1);
        // Checked before the value is looked at: "mode=read mode=write" is refused rather than
        // letting the last word win.
        if (!named.insert(field).second)
            return field + " is named twice";
        std::string bad = "'" + value + "' is not a value for " + field;
        if (field == "mode") {
            // Other modes can be given by number. The bound below also makes the narrowing to
            // UCHAR lossless: 127 is taken, 128 is refused.
            std::optional<uint32_t> mode = value == "read"    ? DISTRIBUTOR_MODE_READ
                                           : value == "write" ? DISTRIBUTOR_MODE_WRITE
                                                              : ParseNumber(value);
            if (!mode || *mode > 0x7F)
                return bad + " (read, write or 0 to 127)";
            settings.Mode = static_cast<UCHAR>(*mode);
        } else if (field == "pacing") {
            if (value != "on" && value != "off")
                return bad + " (on or off)";
            // The stored flag is the reverse of the word: "pacing=off" sets it.
            settings.PacingOff = value == "off";
        } else if (field == "exclude" || field == "target") {
            // Both fields take the same values, so they share the check; the conditional
            // expression below picks which member is assigned.
            std::optional<ULONG> port = ParsePort(value);
            if (!port)
                return bad + " (a serial number or none)";
            (field == "exclude" ? settings.ExcludedPort : settings.TargetPort) = *port;
        } else if (field == "write-to-real") {
            if (value != "yes" && value != "no")
                return bad + " (yes or no)";
            settings.WriteToRealPort = value == "yes";
        } else if (field == "enable") {
            // Eight flags, one a port, each 0 or 1.
            bool ok = value.size() == 15;
            // Eight digits and seven commas make 15 characters, with digits at even positions and
            // commas at odd ones. A wrong length skips the loop, and the first wrong character
            // ends it.
            for (size_t i = 0; ok && i < value.size(); ++i)
                ok = i % 2 == 1 ? value[i] == ',' : value[i] == '0' || value[i] == '1';
            if (!ok)
                return bad + " (eight 0s and 1s separated by commas, ports 1 to 8)";
            // The shape is checked by now, so port index 7 reads character 14, the last one.
            for (size_t port = 0; port < 8; ++port)
                settings.PortWriteEnable[port] = value[2 * port] == '1';
        } else {
            return "unknown field '" + field +
                   "' (mode, pacing, exclude, target, write-to-real, enable)";
        }
    }
    return std::nullopt;
}

// With routingOnly, mode and exclude are left out. Pacing on, target 3, no writing to the real
// port and the first port enabled give "pacing on, target 3, write-to-real no, enable
// 1,0,0,0,0,0,0,0".
std::string SettingsText(const DistributorSettings &settings, bool routingOnly) {
    auto port = [](ULONG serial) {
        return serial == kNoPort ? std::string("none") : std::to_string(serial);
    };
    std::string mode = settings.Mode == DISTRIBUTOR_MODE_READ    ? "read"
                       : settings.Mode == DISTRIBUTOR_MODE_WRITE ? "write"
                                                                 : std::to_string(settings.Mode);
    std::string enable;
    // Printed as numbers in the comma form that ParseSettings takes for enable.
    for (size_t i = 0; i < 8; ++i)
        enable += (i == 0 ? "" : ",") + std::to_string(settings.PortWriteEnable[i]);
    std::string routing = std::string("pacing ") + (settings.PacingOff ? "off" : "on") +
                          ", target " + port(settings.TargetPort) + ", write-to-real " +
                          (settings.WriteToRealPort ? "yes" : "no") + ", enable " + enable;
    if (routingOnly)
        return routing;
    return "mode " + mode + ", exclude " + port(settings.ExcludedPort) + ", " + routing;
}

std::string FilterStateText(ULONG state) {
    std::string value = " (" + Hex(state, 2) + ")";
    // This state and the next are compared as whole values, and return before the tests below
    // treat the state as a set of flags.
    if (state == DISTRIBUTOR_STATE_NO_FILTER)
        return "no filter" + value;
    if (state == DISTRIBUTOR_STATE_NOT_ATTACHED)
        return "a filter no longer attached to its real port" + value;
    std::vector<std::string> flags;
    // The flags are independent, so one state can list several.
    if (state & DISTRIBUTOR_STATE_BUSY)
        flags.push_back("busy (requests inside the filter, or settings applied)");
    if (state & DISTRIBUTOR_STATE_DEVICE_ABOVE)
        flags.push_back("device above (another device sits on top of the filter)");
    // Bits outside the two known flags are reported in hex instead of being dropped.
    if (ULONG unknown = state & ~ULONG{DISTRIBUTOR_STATE_BUSY | DISTRIBUTOR_STATE_DEVICE_ABOVE})
        flags.push_back("flags unknown to this program " + Hex(unknown, 2));
    std::string text = "attached: ";
    // Empty only when no bit is set at all, since unknown bits add an entry too.
    if (flags.empty())
        text += "idle";
    for (size_t i = 0; i < flags.size(); ++i)
        text += (i == 0 ? "" : ", ") + flags[i];
    return text + value;
}

} // namespace wrensim
