#include "setup_view.h"

#include "setup_app.h"

IMPLEMENT_DYNCREATE(CSetupView, CFormView)

BEGIN_MESSAGE_MAP(CSetupView, CFormView)
ON_BN_CLICKED(IDC_INSTALL, &CSetupView::OnInstall)
ON_BN_CLICKED(IDC_UNINSTALL, &CSetupView::OnUnInstall)
ON_BN_CLICKED(IDC_UPDATE, &CSetupView::OnUpdate)
END_MESSAGE_MAP()

CSetupView::CSetupView() : CFormView(IDD_SETUP_FORM) {}

CSetupView::~CSetupView() {}

BOOL CSetupView::PreCreateWindow(CREATESTRUCT &cs) {
    // Neither a border nor a sunken edge around the form.
    cs.style &= ~WS_BORDER;
    return CFormView::PreCreateWindow(cs);
}

void CSetupView::DoDataExchange(CDataExchange *pDX) {
    CFormView::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_LOG, m_strLog);
}

void CSetupView::OnInitialUpdate() {
    CFormView::OnInitialUpdate();
    GetParentFrame()->RecalcLayout();
    ResizeParentToFit();
    UpdateButtonStates();
}

void CSetupView::UpdateButtonStates() {
    CSetupApp *pApp = static_cast<CSetupApp *>(AfxGetApp());
    CWnd *pInstall = GetDlgItem(IDC_INSTALL);
    CWnd *pUnInstall = GetDlgItem(IDC_UNINSTALL);
    CWnd *pUpdate = GetDlgItem(IDC_UPDATE);
    // Each mode in turn, so that uninstall wins over update and update over install.
    if (pApp->m_bInstall) {
        if (pInstall != nullptr) {
            pInstall->EnableWindow(TRUE);
            pInstall->SetFocus();
        }
        if (pUnInstall != nullptr)
            pUnInstall->EnableWindow(FALSE);
        if (pUpdate != nullptr)
            pUpdate->EnableWindow(FALSE);
    }
    if (pApp->m_bUpdate) {
        if (pInstall != nullptr)
            pInstall->EnableWindow(FALSE);
        if (pUnInstall != nullptr)
            pUnInstall->EnableWindow(FALSE);
        if (pUpdate != nullptr) {
            pUpdate->EnableWindow(TRUE);
            pUpdate->SetFocus();
        }
    }
    if (pApp->m_bUnInstall) {
        if (pInstall != nullptr)
            pInstall->EnableWindow(FALSE);
        if (pUnInstall != nullptr) {
            pUnInstall->EnableWindow(TRUE);
            pUnInstall->SetFocus();
        }
        if (pUpdate != nullptr)
            pUpdate->EnableWindow(FALSE);
    }
}

// PLACEHOLDER: the install operation (checks, confirmation, the package's install sequence and
// its result) comes with the package sequences; until then the button does nothing.
void CSetupView::OnInstall() {}

// PLACEHOLDER: the uninstall operation comes with the package sequences; until then the button
// does nothing.
void CSetupView::OnUnInstall() {}

// PLACEHOLDER: the update operation comes with the package sequences; until then the button does
// nothing.
void CSetupView::OnUpdate() {}
