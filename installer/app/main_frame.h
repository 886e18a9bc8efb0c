// Setup's main window: a fixed-size frame with a menu bar, found by its window class.
#pragma once

#include <afxwin.h>

// A second start of Setup finds the running one by this class.
#define SETUP_FRAME_CLASS L"PloverSetupClass"

class CMainFrame : public CFrameWnd {
    DECLARE_DYNCREATE(CMainFrame)
protected:
    CMainFrame();

public:
    ~CMainFrame() override;
    BOOL PreCreateWindow(CREATESTRUCT &cs) override;

protected:
    afx_msg int OnCreate(LPCREATESTRUCT lpCreateStruct);

    DECLARE_MESSAGE_MAP()
};
