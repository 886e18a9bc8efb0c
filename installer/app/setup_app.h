// Setup's application: the start-up checks, the command line's switches and the hand-back to
// the control panel on exit.
#pragma once

#include <afxwin.h>

class CSetupApp : public CWinApp {
public:
    CSetupApp();
    ~CSetupApp() override;

    int m_bUnInstall;
    int m_bUpdate;
    // The user accepted the system's restart after an operation: no hand-back question on exit.
    int m_bRebootChosen;
    int m_bInstall;
    int m_bEnable;
    int m_nUpdateTarget; // UPDATE_TARGET_* bits (engine_ctl.h)

    BOOL InitInstance() override;
    int ExitInstance() override;

protected:
    afx_msg void OnAppAbout();

    DECLARE_MESSAGE_MAP()
};

extern CSetupApp theApp;

// The version of Windows Setup runs on: Windows 2000 or later.
BOOL IsWindowsVersionSupported();
// Offers to start the control panel program again, and starts it when the user agrees.
void ReturnToControlPanel();
// The message for a failed start of a program through the shell (a result of 32 or less).
void ShowShellExecuteError(INT_PTR nCode);
