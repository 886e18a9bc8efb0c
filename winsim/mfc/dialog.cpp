// Modal dialogs from the program's DIALOGEX templates.
#include "afxwin.h"
#include "wnd_map.h"

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd *pParentWnd)
    : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}

INT_PTR CDialog::DoModal() {
    // Without a parent the dialog belongs to the main window, which is disabled meanwhile.
    CWnd *pParent = m_pParentWnd != nullptr ? m_pParentWnd : AfxGetMainWnd();
    AfxHookWindowCreate(this);
    INT_PTR result = DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDHelp),
                                     pParent != nullptr ? pParent->m_hWnd : nullptr, AfxDlgProc, 0);
    AfxUnhookWindowCreate();
    return result;
}

void CDialog::EndDialog(int nResult) {
    ::EndDialog(m_hWnd, nResult);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) {
    if (message != WM_INITDIALOG)
        return CWnd::OnWndMsg(message, wParam, lParam, pResult);
    *pResult = OnInitDialog();
    return TRUE;
}

// The dialog's first message (WM_SETFONT, or WM_INITDIALOG without a font) attaches its object
// and hands the window to AfxWndProc; that message, too, then goes the object's way. Later ones
// come here only when the object left them to the dialog's default processing.
INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (CWnd::FromHandlePermanent(hWnd) != nullptr)
        return FALSE;
    WNDPROC pfnSuper = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hWnd, GWLP_WNDPROC));
    if (AfxAttachCreatingWindow(hWnd, pfnSuper) == nullptr)
        return FALSE;
    SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AfxWndProc));
    LRESULT result = AfxWndProc(hWnd, message, wParam, lParam);
    if (message == WM_INITDIALOG)
        return result;
    SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}
