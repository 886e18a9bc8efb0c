// Kernel contract. Included by every layer that traces (the kernel, the Win32 layer, SetupAPI):
// the channels are one switch for the whole system.
//
// What winsim's components call to trace: a cheap check, then one line on the channel.
#pragma once

#include <wdm.h>
#include <winsim/trace.h>

#include <atomic>
#include <string>

namespace winsim::trace {

extern std::atomic<uint32_t> g_channels;

// Every trace point asks this first: one relaxed load while the channel is off.
inline bool On(TraceChannel channel) {
    return (g_channels.load(std::memory_order_relaxed) & channel) != 0;
}

// Writes "[channel] text" as one line; lines of different threads never interleave.
void Line(TraceChannel channel, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A name in UTF-8, for %s.
std::string Text(const std::u16string &text);

} // namespace winsim::trace
