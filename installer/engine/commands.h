// The handlers of the command table (signature of CommandHandler).
#pragma once

#include "engine.h"

// Declares handlers that the command table binds to command names and that DispatchCommand calls
// once it has found a row. They take the program's base name for messages, the machine's name or
// null for this computer, and the words after the command, so argv[0] is the first argument and
// not the command itself. The returned code steers the dispatcher: ResultUsage prints the
// command's usage, ResultReboot may restart the computer, and a code it does not know counts as
// failure.
int CmdClassFilter(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdClasses(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdDisable(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdDriverFiles(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdDriverNodes(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdEnable(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdFind(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdFindAll(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdHwIds(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdInstall(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdListClass(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdReboot(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdRemove(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdRescan(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdResources(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdRestart(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdSetHwId(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdStack(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdStatus(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdUpdate(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
int CmdUpdateNi(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]);
