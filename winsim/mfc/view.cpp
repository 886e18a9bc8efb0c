// Views: the frame's child that shows the document, and the form view, whose window is a
// dialog template's.
#include "afxext.h"
#include "wnd_map.h"

IMPLEMENT_DYNAMIC(CView, CWnd)

CView::CView() : m_pDocument(nullptr) {}

// The document may point to another view by now, so its pointer is cleared only if it still names
// this one.
CView::~CView() {
    if (m_pDocument != nullptr && m_pDocument->m_pView == this)
        m_pDocument->m_pView = nullptr;
}

BOOL CView::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT &rect,
                   CWnd *pParentWnd, UINT nID, CCreateContext *pContext) {
    // The link is made before the window exists, so handlers that run during creation can already
    // reach the document.
    if (pContext != nullptr && pContext->m_pCurrentDoc != nullptr) {
        m_pDocument = pContext->m_pCurrentDoc;
        m_pDocument->m_pView = this;
    }
    // For a child window the menu argument carries its identifier. When creation fails, CreateEx
    // calls PostNcDestroy, which deletes the view, so nothing here may touch the object
    // afterwards.
    return CreateEx(0, lpszClassName, lpszWindowName, dwStyle | WS_CHILD, rect.left, rect.top,
                    rect.right - rect.left, rect.bottom - rect.top, pParentWnd->m_hWnd,
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)), pContext);
}

void CView::OnInitialUpdate() {
    // A plain view has nothing to show until the program paints it.
}

// Climbs from the parent upwards. The permanent lookup makes no temporary objects; windows without
// an object are passed over.
CFrameWnd *CView::GetParentFrame() const {
    for (HWND hWnd = ::GetParent(m_hWnd); hWnd != nullptr; hWnd = ::GetParent(hWnd)) {
        CWnd *pWnd = FromHandlePermanent(hWnd);
        if (pWnd != nullptr && pWnd->IsKindOf(RUNTIME_CLASS(CFrameWnd)))
            return static_cast<CFrameWnd *>(pWnd);
    }
    return nullptr;
}

// The view owns itself, so it must be allocated with new, and pointers to it end with its window.
void CView::PostNcDestroy() {
    delete this;
}

IMPLEMENT_DYNAMIC(CFormView, CView)

CFormView::CFormView(UINT nIDTemplate) : m_nIDHelp(nIDTemplate), m_sizeForm{0, 0} {}

BOOL CFormView::Create(LPCWSTR, LPCWSTR, DWORD dwStyle, const RECT &rect, CWnd *pParentWnd,
                       UINT nID, CCreateContext *pContext) {
    // The program's PreCreateWindow decides the border: a bordered view gets a sunken edge.
    CREATESTRUCT cs{};
    // Only style and dwExStyle are read back, so changes PreCreateWindow makes to other fields
    // have no effect.
    cs.style = static_cast<LONG>(dwStyle | WS_CHILD);
    if (!PreCreateWindow(cs)) {
        PostNcDestroy();
        return FALSE;
    }
    if (cs.style & WS_BORDER) {
        cs.dwExStyle |= WS_EX_CLIENTEDGE;
        cs.style &= ~WS_BORDER;
    }
    if (pContext != nullptr && pContext->m_pCurrentDoc != nullptr) {
        m_pDocument = pContext->m_pCurrentDoc;
        m_pDocument->m_pView = this;
    }
    // The dialog's first message takes the hooked object and attaches it to the window.
    AfxHookWindowCreate(this);
    HWND hWnd = CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDHelp),
                                   pParentWnd->m_hWnd, AfxDlgProc, 0);
    bool attached = AfxUnhookWindowCreate();
    if (hWnd == nullptr) {
        // If the object was attached, the window's destruction has already ended it, and a second
        // PostNcDestroy would delete it twice.
        if (!attached)
            PostNcDestroy();
        return FALSE;
    }
    RECT form;
    ::GetWindowRect(hWnd, &form);
    // Measured before the move below, this keeps the template's own size for ResizeParentToFit.
    m_sizeForm = SIZE{form.right - form.left, form.bottom - form.top};
    SetWindowLongPtrW(hWnd, GWLP_ID, static_cast<LONG_PTR>(nID));
    SetWindowLongW(hWnd, GWL_EXSTYLE, GetWindowLongW(hWnd, GWL_EXSTYLE) | cs.dwExStyle);
    // An empty rectangle leaves the window at the template's position and size.
    if (rect.right > rect.left && rect.bottom > rect.top)
        ::MoveWindow(hWnd, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                     FALSE);
    if (cs.style & WS_VISIBLE)
        ::ShowWindow(hWnd, SW_SHOWNOACTIVATE);
    return TRUE;
}

void CFormView::OnInitialUpdate() {
    // Passing FALSE copies the members' values into the controls.
    UpdateData(FALSE);
    CView::OnInitialUpdate();
}

void CFormView::ResizeParentToFit(BOOL bShrinkOnly) {
    CFrameWnd *pFrame = GetParentFrame();
    if (pFrame == nullptr)
        return;
    // The frame grows or shrinks by what the view's area lacks or has beyond the form.
    RECT client;
    ::GetClientRect(m_hWnd, &client);
    // A client area starts at 0,0, so right and bottom are its size. A 400 by 300 form in a 500 by
    // 250 view gives dx -100 and dy 50; with bShrinkOnly, dy becomes 0 and only the width changes.
    LONG dx = m_sizeForm.cx - client.right, dy = m_sizeForm.cy - client.bottom;
    if (bShrinkOnly) {
        dx = dx < 0 ? dx : 0;
        dy = dy < 0 ? dy : 0;
    }
    RECT frame;
    ::GetWindowRect(pFrame->m_hWnd, &frame);
    ::SetWindowPos(pFrame->m_hWnd, nullptr, 0, 0, frame.right - frame.left + dx,
                   frame.bottom - frame.top + dy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    pFrame->RecalcLayout();
}
