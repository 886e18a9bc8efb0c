// The engine object of a GUI operation: the driver package's sequences and their steps, which
// reach the engine only through DispatchCommand.
#pragma once

#include <afx.h>

// The drivers an update covers.
#define UPDATE_TARGET_BUS 1
#define UPDATE_TARGET_FUNCTION 2

// It holds nothing: the engine keeps no link to it.
class CEngineCtl : public CObject {
public:
    CEngineCtl() = default;
    ~CEngineCtl() override {}

    // The driver package's sequences, run from the package folder (the current folder). Each
    // writes its progress and the engine's messages to the caller's log, lines ending in "\r\n",
    // and returns a result code.
    int Install(CString &strLog);
    int Update(int nUpdateTarget, CString &strLog); // UPDATE_TARGET_* bits
    int UnInstall(CString &strLog);

    // Their steps. Execute is the only road into the engine: argv holds the program path, the
    // command and its two arguments (the last empty where a command takes one).
    int Execute(LPCWSTR argv[4], CString &strLog);
    int FindBus(CString &strLog);
    int FindFunction(CString &strLog);
    BOOL CopyFunctionInf(DWORD dwCopyStyle);
    BOOL CopyFunctionDriver();
    BOOL DeleteDriverFiles();
};
