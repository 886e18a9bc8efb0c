// A message box as the transcript keeps it: the Win32 layer records every box shown, the scripted
// desktop (the machine's) hands the transcript to the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winsim {

struct MessageBoxRecord {
    uint32_t ProcessId = 0;
    std::u16string Program; // the image's file name; empty for the host program
    std::u16string Caption;
    std::u16string Text;
    uint32_t Type = 0;        // MB_*
    std::vector<int> Buttons; // IDOK, IDCANCEL, IDYES, IDNO … in the box's order
    std::string Icon;         // "error", "question", "warning", "information" or "" (none)
    int Answer = 0;           // the button chosen; 0 when no answer was queued
};

} // namespace winsim
