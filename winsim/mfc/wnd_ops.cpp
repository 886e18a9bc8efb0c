// CWnd's operations: thin calls of the Win32 window functions on the attached window.
#include "afxwin.h"

// For a window without a permanent object, FromHandle returns a temporary one that
// AfxDeleteTemporaryWindows later deletes, so the pointer should not be stored. The same goes for
// GetParent, SetFocus and GetFocus.
CWnd *CWnd::GetDlgItem(int nID) const {
    return FromHandle(::GetDlgItem(m_hWnd, nID));
}

int CWnd::GetDlgCtrlID() const {
    return ::GetDlgCtrlID(m_hWnd);
}

CWnd *CWnd::GetParent() const {
    return FromHandle(::GetParent(m_hWnd));
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    return ::EnableWindow(m_hWnd, bEnable);
}

BOOL CWnd::IsWindowEnabled() const {
    return ::IsWindowEnabled(m_hWnd);
}

BOOL CWnd::IsWindowVisible() const {
    return ::IsWindowVisible(m_hWnd);
}

// The result says whether the window was visible before, not whether the call succeeded.
BOOL CWnd::ShowWindow(int nCmdShow) {
    return ::ShowWindow(m_hWnd, nCmdShow);
}

void CWnd::UpdateWindow() {
    ::UpdateWindow(m_hWnd);
}

void CWnd::SetWindowText(LPCWSTR lpszString) {
    ::SetWindowTextW(m_hWnd, lpszString);
}

int CWnd::GetWindowText(LPWSTR lpszStringBuf, int nMaxCount) const {
    return ::GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount);
}

void CWnd::GetWindowText(CString &rString) const {
    // GetBuffer leaves room for the closing zero, hence length + 1 in the call below. The reported
    // length can exceed the text really copied, so ReleaseBuffer measures it afresh.
    int length = ::GetWindowTextLengthW(m_hWnd);
    ::GetWindowTextW(m_hWnd, rString.GetBuffer(length), length + 1);
    rString.ReleaseBuffer();
}

BOOL CWnd::SetForegroundWindow() {
    return ::SetForegroundWindow(m_hWnd);
}

CWnd *CWnd::SetFocus() {
    return FromHandle(::SetFocus(m_hWnd));
}

CWnd *PASCAL CWnd::GetFocus() {
    return FromHandle(::GetFocus());
}

void CWnd::CenterWindow(CWnd *pAlternateOwner) {
    // A child centres in its parent; a top-level window over its owner when that is visible,
    // else on the screen.
    RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    bool child = (GetWindowLongW(m_hWnd, GWL_STYLE) & WS_CHILD) != 0;
    // A given alternate owner takes precedence over both the parent and the owner.
    HWND center = pAlternateOwner != nullptr ? pAlternateOwner->m_hWnd
                  : child                    ? ::GetParent(m_hWnd)
                                             : GetWindow(m_hWnd, GW_OWNER);
    // A child is positioned in its parent's client coordinates, so the area is a client rectangle
    // starting at 0,0; top-level windows use screen coordinates.
    if (child) {
        ::GetClientRect(center, &area);
    } else if (center != nullptr && ::IsWindowVisible(center)) {
        ::GetWindowRect(center, &area);
    }
    RECT rect;
    ::GetWindowRect(m_hWnd, &rect);
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    // In an area 1000 wide starting at 0, a window 400 wide goes to x = 300; one 1200 wide goes to
    // -100 and overhangs both sides equally.
    int x = area.left + (area.right - area.left - width) / 2;
    int y = area.top + (area.bottom - area.top - height) / 2;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int CWnd::MessageBox(LPCWSTR lpszText, LPCWSTR lpszCaption, UINT nType) {
    // Without a caption the program's name is the title, which requires the application object to
    // exist.
    if (lpszCaption == nullptr)
        lpszCaption = AfxGetApp()->m_pszAppName;
    return ::MessageBoxW(m_hWnd, lpszText, lpszCaption, nType);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

// One DoDataExchange serves both directions: TRUE reads the controls into the members, FALSE
// writes the members to the controls. A missing control is reported by an exception, not by the
// result.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

// The base class has nothing to exchange; derived classes override this with their DDX calls.
void CWnd::DoDataExchange(CDataExchange *) {}

CDataExchange::CDataExchange(CWnd *pDlgWnd, BOOL bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

// The DDX functions call this first, and because it throws they never go on with a null handle.
HWND CDataExchange::PrepareCtrl(int nIDC) {
    HWND hWndCtrl = ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
    // A data map naming a control the template lacks is the program's error.
    if (hWndCtrl == nullptr)
        AfxThrowNotSupportedException();
    return hWndCtrl;
}

// The value is the button's check state rather than a plain yes or no, so a three-state box's 2
// passes unchanged both ways.
void AFXAPI DDX_Check(CDataExchange *pDX, int nIDC, int &value) {
    HWND hWndCtrl = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        value = static_cast<int>(::SendMessageW(hWndCtrl, BM_GETCHECK, 0, 0));
    else
        ::SendMessageW(hWndCtrl, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

void AFXAPI DDX_Text(CDataExchange *pDX, int nIDC, CString &value) {
    HWND hWndCtrl = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        // For an empty control the length is 0, and only the closing zero is written to the
        // buffer.
        int length = ::GetWindowTextLengthW(hWndCtrl);
        ::GetWindowTextW(hWndCtrl, value.GetBuffer(length), length + 1);
        value.ReleaseBuffer();
    } else {
        ::SetWindowTextW(hWndCtrl, value);
    }
}
