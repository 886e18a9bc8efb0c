// PLACEHOLDER handlers: each fails until its command is built. The table already routes to
// them, so dispatch, help and the refusal of a machine name work for every row.
#include "commands.h"

// PLACEHOLDER until the device listing walk and report commands are built.
int CmdDriverFiles(LPCWSTR, LPCWSTR, int, LPCWSTR[]) {
    return ResultFail;
}
// PLACEHOLDER until the device listing walk and report commands are built.
int CmdDriverNodes(LPCWSTR, LPCWSTR, int, LPCWSTR[]) {
    return ResultFail;
}
