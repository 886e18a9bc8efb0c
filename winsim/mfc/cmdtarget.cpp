// Command targets: message maps and the routing of commands through them; the wait cursor.
#include "afxwin.h"

// Commands run through static message maps, searched from the target's own class back to this
// root. OnCmdMsg reports whether a handler was found, which lets CFrameWnd try its view, itself
// and then the application. Wait cursors nest through a count kept in the application object, so
// that object must exist first.
IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP *PASCAL CCmdTarget::GetThisMessageMap() {
    // The root map holds just the end marker, and its null base getter stops the search.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP *CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

const AFX_MSGMAP_ENTRY *CCmdTarget::FindMessageEntry(const AFX_MSGMAP *pMap, UINT nMessage,
                                                     UINT nCode, UINT nID) {
    // A derived class's entry comes before its base's, so a class overrides its base's handler.
    for (; pMap != nullptr; pMap = pMap->pfnGetBaseMap ? pMap->pfnGetBaseMap() : nullptr)
        for (const AFX_MSGMAP_ENTRY *e = pMap->lpEntries; e->nSig != AfxSig_end; ++e) {
            if (e->nMessage != nMessage)
                continue;
            // Only commands compare code and ID, with both range ends included: 100 to 105 takes
            // 105, not 106.
            if (nMessage != WM_COMMAND || (e->nCode == nCode && nID >= e->nID && nID <= e->nLastID))
                return e;
        }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void *, void *) {
    const AFX_MSGMAP_ENTRY *e =
        FindMessageEntry(GetMessageMap(), WM_COMMAND, static_cast<UINT>(nCode), nID);
    if (e == nullptr)
        return FALSE;
    (this->*e->pfn)();
    // TRUE means a handler ran, whatever it did.
    return TRUE;
}

void CCmdTarget::BeginWaitCursor() {
    ++AfxGetApp()->m_nWaitCursorCount;
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
}

void CCmdTarget::EndWaitCursor() {
    CWinApp *pApp = AfxGetApp();
    // After two begins, one end leaves 1 and the wait cursor stays; a surplus end keeps the count
    // at 0.
    if (pApp->m_nWaitCursorCount > 0)
        --pApp->m_nWaitCursorCount;
    SetCursor(LoadCursorW(nullptr, pApp->m_nWaitCursorCount > 0 ? IDC_WAIT : IDC_ARROW));
}

void CCmdTarget::RestoreWaitCursor() {
    if (AfxGetApp()->m_nWaitCursorCount > 0)
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
}

CWaitCursor::CWaitCursor() {
    AfxGetApp()->BeginWaitCursor();
}

CWaitCursor::~CWaitCursor() {
    AfxGetApp()->EndWaitCursor();
}

void CWaitCursor::Restore() {
    AfxGetApp()->RestoreWaitCursor();
}
