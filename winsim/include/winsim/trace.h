// Trace channels: what drivers and programs asked of winsim, one line per event on standard
// error, "[io] ..." for the io channel, so that a developer can follow a failing test.
//
// WINSIM_TRACE, read when a machine boots, switches channels on: a list of names separated by
// commas or blanks ("io,pnp,power"), or "all". The simulator's --trace option and tests call
// SetTraceChannels. Tracing never changes what winsim does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace winsim {

enum TraceChannel : uint32_t {
    TraceIo = 1u << 0,       // requests sent to drivers and their completions
    TracePnp = 1u << 1,      // Plug and Play's sequences: enumeration, start, removal, eject ...
    TracePower = 1u << 2,    // system power changes and power requests
    TraceRegistry = 1u << 3, // calls on the registry store
    TraceSetupApi = 1u << 4, // SetupAPI and the configuration manager, device installation
    TraceAll = (1u << 5) - 1,
};

// The channels' names, one line each with what it shows, for help texts.
std::string TraceChannelList();

// Replaces the channels that are on by those `list` names (syntax as WINSIM_TRACE; an empty
// list switches every channel off). An unknown name changes nothing: false, and *error (when
// given) says which name and lists the known ones.
bool SetTraceChannels(std::string_view list, std::string *error = nullptr);
// The channels now on (TraceChannel bits).
uint32_t TraceChannels();
bool TraceEnabled(TraceChannel channel);

// Switches on, in addition to those already on, the channels WINSIM_TRACE names; an unknown name
// is reported as a "[trace]" line and switches nothing on. Called when a machine boots.
void ApplyTraceEnvironment();

// The io channel shows a control code by its name with its value: the serial control codes
// are named already; a program that drives a device of its own names that device's codes.
void NameControlCode(uint32_t code, const std::string &name);

// Debug output (DbgPrint) on standard error starts each line with `label` (none by default),
// so that a program's own output and the drivers' can be told apart; the log keeps the text.
void SetDebugOutputLabel(const std::string &label);

// Tests read trace lines back: from StartTraceCapture on, every line written (standard error
// still gets it) is also kept until StopTraceCapture. CapturedTrace returns the lines so far.
void StartTraceCapture();
std::string CapturedTrace();
void StopTraceCapture();

} // namespace winsim
