#include "setup_app.h"

#include "about_dlg.h"
#include "cmd_line_info.h"
#include "main_frame.h"
#include "resource.h"
#include "setup_doc.h"
#include "setup_view.h"

#include <shellapi.h>

CSetupApp theApp;

BEGIN_MESSAGE_MAP(CSetupApp, CWinApp)
ON_COMMAND(ID_APP_ABOUT, &CSetupApp::OnAppAbout)
ON_COMMAND(ID_FILE_NEW, &CWinApp::OnFileNew)
ON_COMMAND(ID_FILE_OPEN, &CWinApp::OnFileOpen)
END_MESSAGE_MAP()

// No name: the framework takes string AFX_IDS_APP_TITLE, the caption of every box.
CSetupApp::CSetupApp()
    : m_bUnInstall(0), m_bUpdate(0), m_bRebootChosen(0), m_bInstall(0), m_bEnable(0),
      m_nUpdateTarget(0) {}

CSetupApp::~CSetupApp() {}

BOOL CSetupApp::InitInstance() {
    if (!IsWindowsVersionSupported()) {
        AfxMessageBox(L"お使いのバージョンのWindows上では動作できません\n"
                      L"Windows2000以降のバージョンが必要です",
                      MB_OK | MB_ICONERROR);
        return FALSE;
    }

    // One installer at a time: a second start brings the first to the front and ends.
    HWND hRunning = ::FindWindowW(SETUP_FRAME_CLASS, nullptr);
    if (hRunning != nullptr) {
        ::ShowWindow(hRunning, SW_RESTORE);
        ::SetForegroundWindow(hRunning);
        return FALSE;
    }

    AddDocTemplate(new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CSetupDoc),
                                          RUNTIME_CLASS(CMainFrame), RUNTIME_CLASS(CSetupView)));

    CMyCmdLineInfo cmdInfo;
    ParseCommandLine(cmdInfo);
    m_bUnInstall = cmdInfo.m_bUnInstall;
    m_bUpdate = cmdInfo.m_bUpdate;
    m_bInstall = cmdInfo.m_bInstall;
    m_bEnable = cmdInfo.m_bEnable;
    m_nUpdateTarget = cmdInfo.m_nUpdateTarget;

    // Only the control panel starts the installer, and it always says "Enable".
    if (!m_bEnable) {
        AfxMessageBox(L"このプログラムを、直接実行する事はできません", MB_OK | MB_ICONERROR);
        return FALSE;
    }

    // The frame is built hidden and shown once it is centred.
    m_nCmdShow = SW_HIDE;
    if (!ProcessShellCommand(cmdInfo))
        return FALSE;
    m_pMainWnd->CenterWindow();
    m_nCmdShow = SW_SHOWNORMAL;
    m_pMainWnd->ShowWindow(SW_SHOW);
    m_pMainWnd->UpdateWindow();
    return TRUE;
}

int CSetupApp::ExitInstance() {
    // While Windows restarts at the user's wish, the program ends without asking.
    if (!m_bRebootChosen)
        ReturnToControlPanel();
    return CWinApp::ExitInstance();
}

void CSetupApp::OnAppAbout() {
    CAboutDlg aboutDlg;
    aboutDlg.DoModal();
}

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

BOOL IsWindowsVersionSupported() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!::GetVersionExW(&info))
        return FALSE;
    // Windows 2000 (5.0), which the refusal names as the minimum, passes too.
    return info.dwMajorVersion >= 5;
}

void ReturnToControlPanel() {
    if (AfxMessageBox(L"「Wrenlink 制御パネル」に戻ります。\nよろしいですか？", MB_YESNO) != IDYES)
        return;
    // The control panel's file is found from the current folder; it starts in the folder above.
    HINSTANCE hResult =
        ::ShellExecuteW(nullptr, L"open", L".\\Plover.exe", L"", L"..\\", SW_SHOWNORMAL);
    INT_PTR nCode = reinterpret_cast<INT_PTR>(hResult);
    if (nCode <= 32)
        ShowShellExecuteError(nCode);
}

void ShowShellExecuteError(INT_PTR nCode) {
    LPCWSTR pszText = nullptr;
    switch (nCode) {
        case 0:
            pszText = L"メモリまたはリソースが不足しています。";
            break;
        case ERROR_FILE_NOT_FOUND:
            pszText = L"指定されたファイルが見つかりませんでした。";
            break;
        case ERROR_PATH_NOT_FOUND:
            pszText = L"指定されたパスが見つかりませんでした。";
            break;
        case SE_ERR_ACCESSDENIED:
            pszText = L"オペレーティングシステムが、指定されたファイルへのアクセスを拒否しました。";
            break;
        case SE_ERR_OOM:
            pszText = L"操作を完了するのに十分なメモリがありません。";
            break;
        case ERROR_BAD_FORMAT:
            pszText = L".exe ファイルが無効です。Win32 の .exe ではないか、.exe "
                      L"イメージ内にエラーがあります。";
            break;
        case SE_ERR_SHARE:
            pszText = L"共有違反が発生しました。";
            break;
        case SE_ERR_ASSOCINCOMPLETE:
            pszText = L"ファイル名の関連付けが不完全または無効です。";
            break;
        case SE_ERR_DDETIMEOUT:
            pszText = L"要求がタイムアウトしたので、DDE トランザクションを完了できませんでした。";
            break;
        case SE_ERR_DDEFAIL:
            pszText = L"DDE トランザクションが失敗しました。";
            break;
        case SE_ERR_DDEBUSY:
            pszText = L"ほかの DDE トランザクションが現在処理中なので、DDE "
                      L"トランザクションを完了できませんでした。";
            break;
        case SE_ERR_NOASSOC:
            pszText = L"指定されたファイル拡張子に関連付けられたアプリケーションがありません。"
                      L"印刷可能ではないファイルを印刷しようとした場合も、このエラーが返ります。";
            break;
        case SE_ERR_DLLNOTFOUND:
            pszText = L"指定されたダイナミックリンクライブラリ（DLL）が見つかりませんでした。";
            break;
        default:
            return;
    }
    AfxMessageBox(pszText, MB_OK);
}
