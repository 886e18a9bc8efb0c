// Bridges from the simulated PC to Linux pseudo-terminals, so that real serial programs
// (pyserial, minicom, screen) reach it: a COM port, opened by a program on the PC with the
// Win32 serial calls, carried to and from a pseudo-terminal whose slave a link names; and the
// far end of the real port's wire, carried to and from another.
#pragma once

#include "script.h"

#include <windows.h>
#include <winsim/serial_line.h>

#include <map>
#include <memory>
#include <string>

namespace wrensim {

class ComBridge;
class LineBridge;

class Bridges {
public:
    Bridges();
    ~Bridges();
    Bridges(const Bridges &) = delete;
    Bridges &operator=(const Bridges &) = delete;

    // `pty COMn PATH` and `pty close COMn`. `heldHere` says whether the simulator's own
    // program holds COMn (`com open`), for the reason of a refusal.
    bool Open(const Command &command, bool heldHere);
    bool Close(const Command &command);
    // `line pty PATH`: the far end of `line`, which outlives the bridge.
    bool OpenLine(const Command &command, winsim::SerialLine &line);
    bool LineBridged() const { return line_ != nullptr; }
    // Whether `pty` holds this port open.
    bool PortBridged(const std::string &com) const { return ports_.contains(com); }
    std::string LinePath() const;
    // "COM9 at /tmp/com9, the wire's far end at /tmp/modem"; empty without bridges.
    std::string Listing() const;
    // Ends the COM ports' bridges, closing the ports (before a restart or a shutdown).
    void ClosePorts();
    // Ends every bridge.
    void CloseAll();

private:
    std::map<std::string, std::unique_ptr<ComBridge>> ports_; // by COM name, upper case
    std::unique_ptr<LineBridge> line_;
};

} // namespace wrensim
