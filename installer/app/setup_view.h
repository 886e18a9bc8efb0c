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

protected:
    void DoDataExchange(CDataExchange *pDX) override;
    void OnInitialUpdate() override;

    afx_msg void OnInstall();
    afx_msg void OnUnInstall();
    afx_msg void OnUpdate();

    DECLARE_MESSAGE_MAP()
};
