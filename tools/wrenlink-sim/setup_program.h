// Setup on the simulated PC: the installer started with switches from the control panel's
// folder, its boxes answered from the script, and every window and box it shows printed.
#pragma once

#include "script.h"

#include <machine/machine.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace wrensim {

class SetupProgram {
public:
    explicit SetupProgram(std::filesystem::path image) : image_(std::move(image)) {}

    // `answer`, `setup [SWITCH...]`, `setup click`, `setup menu` and `setup close`.
    bool Run(const Command &command, winsim::Machine &machine);
    // After a step: the boxes shown in it with their answers, Setup's windows as they are now,
    // and the programs that started or ended. False when a box found no answer. `quiet`: says
    // nothing when nothing changed.
    bool Show(winsim::Machine &machine, bool quiet = false);
    // `close-panel`: closes the control panel's window as its Close button does, which lets
    // Setup's buttons work again.
    bool ClosePanel(winsim::Machine &machine);

private:
    std::optional<winsim::WindowState> Frame(winsim::Machine &machine) const;

    std::filesystem::path image_;
    bool installed_ = false;
    std::set<uint32_t> running_; // the programs started on the PC that had not ended at last look
    std::set<uint32_t> seen_;    // every program already told about
    std::map<HWND, std::string> shown_; // Setup's windows as last printed
};

} // namespace wrensim
