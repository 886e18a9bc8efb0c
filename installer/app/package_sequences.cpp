// The driver package's install, update and uninstall sequences: which engine commands run in
// which order, the files copied and deleted around them, the log lines and the messages.
#include "engine_ctl.h"
#include "setup_app.h"

#include <engine.h>
#include <setupapi.h>

namespace {

const WCHAR kProgram[] = L".\\Setup";
const WCHAR kBusId[] = L"root\\kestrel";
const WCHAR kBusInf[] = L"kestrel.inf";
const WCHAR kFunctionId[] = L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover";
// Every ID that ends in "Plover": the ports' compatible ID too, so every port is found.
const WCHAR kFunctionPattern[] = L"*Plover";
const WCHAR kFunctionInf[] = L"plover.inf";

// Execute's text buffer, and the capacity the engine is told of it. The engine keeps its text
// below the capacity (a message that would reach it is dropped whole), so one command brings at
// most 8191 characters of messages into the log: ample for the few lines that find, install,
// update and remove write. The buffer holds twice the capacity; the engine never writes the half
// beyond it, which is a margin only.
const DWORD kOutputCharacters = 16384;
const DWORD kOutputCapacity = 8192;
static_assert(kOutputCapacity <= kOutputCharacters, "the engine writes within the capacity");

// folder + name into path (MAX_PATH characters): FALSE when the folder could not be read or the
// whole does not fit, so that no step works on a cut path.
BOOL JoinPath(LPWSTR path, UINT folderLength, LPCWSTR name) {
    if (folderLength == 0 || folderLength >= MAX_PATH)
        return FALSE;
    int nameLength = lstrlenW(name);
    if (folderLength + nameLength >= MAX_PATH)
        return FALSE;
    for (int i = 0; i <= nameLength; ++i)
        path[folderLength + i] = name[i];
    return TRUE;
}

BOOL SystemFilePath(LPWSTR path, LPCWSTR name) {
    return JoinPath(path, GetSystemDirectoryW(path, MAX_PATH), name);
}

// Both parts of an update or an uninstall as one result; the messages name the part that failed.
int CombineResults(int nFunction, int nBus, LPCWSTR pszFunctionFailed, LPCWSTR pszBusFailed) {
    if (nFunction == ResultOk && nBus == ResultOk)
        return ResultOk;
    if ((nFunction == ResultReboot || nBus == ResultReboot) && nFunction != ResultFail &&
        nBus != ResultFail)
        return ResultReboot;
    if (nFunction == ResultFail)
        AfxMessageBox(pszFunctionFailed, MB_OK);
    if (nBus == ResultFail)
        AfxMessageBox(pszBusFailed, MB_OK);
    return ResultFail;
}

} // namespace

int CEngineCtl::Execute(LPCWSTR argv[4], CString &strLog) {
    LPWSTR pszOutput = new WCHAR[kOutputCharacters];
    pszOutput[0] = 0;
    int nResult = DispatchCommand(4, argv, pszOutput, kOutputCapacity);
    strLog += pszOutput;
    delete[] pszOutput;
    return nResult;
}

int CEngineCtl::FindBus(CString &strLog) {
    strLog += L"検索処理開始(Bus)\r\n";
    LPCWSTR argv[4] = {kProgram, L"find", kBusId, L""};
    return Execute(argv, strLog);
}

int CEngineCtl::FindFunction(CString &strLog) {
    strLog += L"検索処理開始(Func)\r\n";
    LPCWSTR argv[4] = {kProgram, L"find", kFunctionPattern, L""};
    return Execute(argv, strLog);
}

BOOL CEngineCtl::CopyFunctionInf(DWORD dwCopyStyle) {
    WCHAR szInf[MAX_PATH];
    if (!JoinPath(szInf, GetCurrentDirectoryW(MAX_PATH, szInf), L"\\Plover.inf"))
        return FALSE;
    return SetupCopyOEMInfW(szInf, nullptr, SPOST_PATH, dwCopyStyle, nullptr, 0, nullptr, nullptr);
}

BOOL CEngineCtl::CopyFunctionDriver() {
    WCHAR szTarget[MAX_PATH];
    if (!SystemFilePath(szTarget, L"\\drivers\\Plover.sys"))
        return FALSE;
    return CopyFileW(L".\\Plover.sys", szTarget, FALSE);
}

BOOL CEngineCtl::DeleteDriverFiles() {
    WCHAR szPath[MAX_PATH];
    BOOL bPlover = SystemFilePath(szPath, L"\\drivers\\Plover.sys") && DeleteFileW(szPath);
    BOOL bKestrel = SystemFilePath(szPath, L"\\drivers\\Kestrel.sys") && DeleteFileW(szPath);
    return bPlover && bKestrel;
}

int CEngineCtl::Install(CString &strLog) {
    strLog = L"インストール処理開始\r\n";
    if (FindBus(strLog) != ResultNotFound) {
        AfxMessageBox(L"ドライバーは既にインストールされています。\n", MB_OK);
        return ResultNotRun;
    }
    // Staged first, so that Windows finds the ports' driver by itself when they appear.
    if (!CopyFunctionInf(0)) {
        AfxMessageBox(L"インストールは中断されました", MB_OK);
        return ResultNotRun;
    }
    LPCWSTR argv[4] = {kProgram, L"install", kBusInf, kBusId};
    return Execute(argv, strLog);
}

int CEngineCtl::Update(int nUpdateTarget, CString &strLog) {
    strLog += L"アップデート処理開始\r\n";
    int nFunction = ResultOk, nBus = ResultOk;
    if (nUpdateTarget & UPDATE_TARGET_FUNCTION) {
        if (FindFunction(strLog) == ResultNotFound) {
            // No port to restart: only the drivers folder's file is replaced. The store keeps
            // the package staged at install, which a port installed later takes again.
            nFunction = CopyFunctionDriver() ? ResultOk : ResultFail;
        } else {
            LPCWSTR argv[4] = {kProgram, L"update", kFunctionInf, kFunctionId};
            nFunction = Execute(argv, strLog);
        }
    }
    if (nUpdateTarget & UPDATE_TARGET_BUS) {
        FindBus(strLog);
        LPCWSTR argv[4] = {kProgram, L"update", kBusInf, kBusId};
        nBus = Execute(argv, strLog);
    }
    return CombineResults(nFunction, nBus, L"関数ドライバーの更新が正常に終了しませんでした",
                          L"バスドライバーの更新が正常に終了しませんでした");
}

int CEngineCtl::UnInstall(CString &strLog) {
    strLog = L"アンインストール処理開始(Plover)\r\n";
    if (FindBus(strLog) == ResultNotFound &&
        AfxMessageBox(L"ドライバーは検出されませんでした。\n"
                      L"念のためにアンインストール処理を続行することもできます。\n"
                      L"処理を続行しますか？",
                      MB_YESNO | MB_DEFBUTTON2) != IDYES)
        return ResultNotRun;
    // The ports first: they are the bus's children.
    LPCWSTR functionArgv[4] = {kProgram, L"remove", kFunctionId, L""};
    int nFunction = Execute(functionArgv, strLog);
    strLog += L"アンインストール処理開始(Kestrel)\r\n";
    LPCWSTR busArgv[4] = {kProgram, L"remove", kBusId, L""};
    int nBus = Execute(busArgv, strLog);
    // Whatever the removals gave; a file that cannot go (absent, in use) is not reported.
    DeleteDriverFiles();
    return CombineResults(nFunction, nBus, L"関数ドライバーの削除が正常に終了しませんでした",
                          L"バスドライバーの削除が正常に終了しませんでした");
}
