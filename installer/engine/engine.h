// The device installation engine: a table of commands run from an argument vector, each
// returning one result code, with numbered messages for the caller's text buffer (output.h).
#pragma once

#include "output.h"

#include <windows.h>

// Result codes of the commands and of DispatchCommand.
enum {
    ResultOk = 0,       // the command completed
    ResultReboot = 1,   // completed; the change takes effect after a restart of the computer
    ResultFail = 2,     // the command failed
    ResultUsage = 3,    // the arguments do not fit the command
    ResultNotFound = 4, // find matched no device
    ResultNotRun = 5,   // never produced by the engine: an operation its caller chose to skip
};

// A command's handler: the program's base name, the machine name (null for this computer), and
// the arguments after the command name.
typedef int (*CommandHandler)(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);

struct CommandEntry {
    LPCWSTR Name;
    CommandHandler Handler;
    DWORD ShortHelp; // message numbers; 0 for none
    DWORD LongHelp;
};

// Ended by a row whose name is null.
extern const CommandEntry CommandTable[];

// Runs the command line argv[0..argc-1]: the program path, options, the command name and the
// command's arguments. Messages go into outputBuffer, which holds capacity characters.
int DispatchCommand(int argc, LPCWSTR argv[], LPWSTR outputBuffer, DWORD capacity);

// Restarts the computer; TRUE when the restart was started.
BOOL RebootSystem();

// The help command, also run by "?".
int CmdHelp(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
