// The programs on the simulated PC that open serial ports: the one that holds the real port
// (COM1) and terminal programs on the virtual ports (COMn once port n is plugged in), each
// driven with the Win32 serial calls, overlapped so that every request's status can be read.
#pragma once

#include "script.h"

#include <windows.h>

#include <map>
#include <string>

namespace wrensim {

class SerialPrograms {
public:
    ~SerialPrograms() { CloseAll(); }

    // A `com ...` command, its first argument the COM name: open, close, read, write, wait or
    // status.
    bool Run(const Command &command);
    bool IsOpen(const std::string &com) const { return handles_.contains(com); }
    // Bytes written to the real port that `line sent` has not shown yet; taking them clears it.
    size_t TakeWritten(const std::string &realCom);
    void CloseAll();

private:
    std::map<std::string, HANDLE> handles_; // by COM name, upper case
    std::map<std::string, size_t> written_;
    std::map<std::string, uint32_t> masks_; // the wait mask each open port was last given
};

} // namespace wrensim
