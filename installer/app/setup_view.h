// Setup's form: the install, uninstall and update buttons, usable as the command line's mode
// switches say, and the hidden log control.
#pragma once

#include "resource.h"

#include <afxext.h>

class CSetupView : public CFormView {
    DECLARE_DYNCREATE(CSetupView)
protected:
    CSetupView();

public:
    enum { IDD = IDD_SETUP_FORM };
    ~CSetupView() override;

    CString m_strLog; // the operation log; only the hidden control 1006 shows it

    BOOL PreCreateWindow(CREATESTRUCT &cs) override;
    // Enables and focuses the button of the mode the command line chose.
    void UpdateButtonStates();
    void DisableOperationButtons();
    // Shows "<title>は、<the code's text>" and returns the code.
    int ShowResult(LPCWSTR pszTitle, int nCode);

protected:
    void DoDataExchange(CDataExchange *pDX) override;
    void OnInitialUpdate() override;

    afx_msg void OnInstall();
    afx_msg void OnUnInstall();
    afx_msg void OnUpdate();

private:
    // An operation's checks before it runs: the control panel closed, an administrator, and the
    // user's yes where there is a question (null: none). FALSE when it must not run.
    BOOL MayStart(LPCWSTR pszRightsMessage, LPCWSTR pszConfirmation);
    // After the sequence: its result shown, the log in its control, the restart offered when the
    // result needs one, and the buttons as the mode wants them.
    void Finish(LPCWSTR pszTitle, int nCode);

    DECLARE_MESSAGE_MAP()
};

// The caller passes an access check that only the Builtin Administrators group passes; an
// administrator's filtered token under user account control does not.
BOOL IsAdministrator();
