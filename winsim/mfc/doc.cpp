// Documents and the single-document template that makes a document with its frame and view.
#include "afxwin.h"

IMPLEMENT_DYNAMIC(CDocument, CCmdTarget)

CDocument::CDocument() : m_bModified(FALSE), m_pDocTemplate(nullptr), m_pView(nullptr) {}

CDocument::~CDocument() = default;

BOOL CDocument::OnNewDocument() {
    DeleteContents();
    SetModifiedFlag(FALSE);
    return TRUE;
}

namespace {

// The class library's own box for a document it could not open: a name that leads to no file,
// or any other failure.
// Departure from Windows: the texts are the class library's English ones; with its Japanese
// resources installed, a Japanese Windows shows them in Japanese.
void ReportOpenFailure(LPCWSTR lpszPathName, DWORD error) {
    CString prompt;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            prompt = lpszPathName;
            prompt += L"\nCannot find this file.\nPlease verify that the correct path and file "
                      L"name are given.";
            break;
        default:
            prompt = L"Failed to open document.";
            break;
    }
    AfxMessageBox(prompt, MB_ICONEXCLAMATION);
}

} // namespace

BOOL CDocument::OnOpenDocument(LPCWSTR lpszPathName) {
    // Departure from Windows: a document is never read (there is no archive); opening one only
    // checks that the file can be opened.
    HANDLE file = CreateFileW(lpszPathName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ReportOpenFailure(lpszPathName, GetLastError());
        return FALSE;
    }
    CloseHandle(file);
    DeleteContents();
    SetModifiedFlag(FALSE);
    return TRUE;
}

void CDocument::OnCloseDocument() {
    // The document's frame goes first (with its view), then the document.
    if (m_pView != nullptr)
        if (CFrameWnd *pFrame = m_pView->GetParentFrame())
            pFrame->DestroyWindow();
    DeleteContents();
    delete this;
}

BOOL CDocument::SaveModified() {
    // Departure from Windows: a modified document is never offered for saving (there are no
    // files to save to); it closes as an unmodified one.
    return TRUE;
}

void CDocument::DeleteContents() {}

void CDocument::SetTitle(LPCWSTR lpszTitle) {
    m_strTitle = lpszTitle;
}

CDocTemplate::CDocTemplate(UINT nIDResource, CRuntimeClass *pDocClass, CRuntimeClass *pFrameClass,
                           CRuntimeClass *pViewClass)
    : m_nIDResource(nIDResource), m_pDocClass(pDocClass), m_pFrameClass(pFrameClass),
      m_pViewClass(pViewClass) {}

CDocTemplate::~CDocTemplate() = default;

CDocument *CDocTemplate::CreateNewDocument() {
    CObject *pObject = m_pDocClass->CreateObject();
    if (pObject == nullptr || !pObject->IsKindOf(RUNTIME_CLASS(CDocument))) {
        delete pObject;
        return nullptr;
    }
    auto *pDoc = static_cast<CDocument *>(pObject);
    pDoc->m_pDocTemplate = this;
    return pDoc;
}

CFrameWnd *CDocTemplate::CreateNewFrame(CDocument *pDoc) {
    CObject *pObject = m_pFrameClass->CreateObject();
    if (pObject == nullptr || !pObject->IsKindOf(RUNTIME_CLASS(CFrameWnd))) {
        delete pObject;
        return nullptr;
    }
    auto *pFrame = static_cast<CFrameWnd *>(pObject);
    CCreateContext context;
    context.m_pNewViewClass = m_pViewClass;
    context.m_pCurrentDoc = pDoc;
    context.m_pNewDocTemplate = this;
    // A frame that failed has ended itself.
    if (!pFrame->LoadFrame(m_nIDResource, WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, nullptr, &context))
        return nullptr;
    return pFrame;
}

CSingleDocTemplate::CSingleDocTemplate(UINT nIDResource, CRuntimeClass *pDocClass,
                                       CRuntimeClass *pFrameClass, CRuntimeClass *pViewClass)
    : CDocTemplate(nIDResource, pDocClass, pFrameClass, pViewClass), m_pOnlyDoc(nullptr) {}

CSingleDocTemplate::~CSingleDocTemplate() {
    delete m_pOnlyDoc;
}

CDocument *CSingleDocTemplate::OpenDocumentFile(LPCWSTR lpszPathName, BOOL bMakeVisible) {
    // The one document is reused in its frame; the first is made with a frame and a view.
    CDocument *pDoc = m_pOnlyDoc;
    CFrameWnd *pFrame = nullptr;
    bool created = false;
    if (pDoc != nullptr) {
        if (!pDoc->SaveModified())
            return nullptr;
    } else {
        pDoc = CreateNewDocument();
        if (pDoc == nullptr)
            return nullptr;
        pFrame = CreateNewFrame(pDoc);
        if (pFrame == nullptr) {
            delete pDoc;
            return nullptr;
        }
        created = true;
    }
    BOOL ready =
        lpszPathName == nullptr ? pDoc->OnNewDocument() : pDoc->OnOpenDocument(lpszPathName);
    if (!ready) {
        if (created) {
            pFrame->DestroyWindow();
            delete pDoc;
        }
        return nullptr;
    }
    if (!created)
        return pDoc;
    m_pOnlyDoc = pDoc;
    CWinApp *pApp = AfxGetApp();
    if (pApp->m_pMainWnd == nullptr)
        pApp->m_pMainWnd = pFrame;
    pFrame->InitialUpdateFrame(pDoc, bMakeVisible);
    return pDoc;
}

void CSingleDocTemplate::CloseAllDocuments(BOOL bEndSession) {
    CDocument *pDoc = m_pOnlyDoc;
    if (pDoc == nullptr)
        return;
    // At the end of the session the windows stay until the program ends.
    if (bEndSession) {
        pDoc->DeleteContents();
        return;
    }
    m_pOnlyDoc = nullptr;
    pDoc->OnCloseDocument();
}

BOOL CSingleDocTemplate::SaveAllModified() {
    return m_pOnlyDoc == nullptr || m_pOnlyDoc->SaveModified();
}

void CWinApp::AddDocTemplate(CDocTemplate *pTemplate) {
    // A single-document program has one template.
    delete m_pDocTemplate;
    m_pDocTemplate = pTemplate;
}

CDocument *CWinApp::OpenDocumentFile(LPCWSTR lpszFileName) {
    if (m_pDocTemplate == nullptr)
        return nullptr;
    // Documents go by their full paths.
    WCHAR full[MAX_PATH];
    DWORD length =
        lpszFileName != nullptr ? GetFullPathNameW(lpszFileName, MAX_PATH, full, nullptr) : 0;
    bool resolved = length != 0 && length < MAX_PATH;
    return m_pDocTemplate->OpenDocumentFile(resolved ? full : lpszFileName);
}

void CWinApp::CloseAllDocuments(BOOL bEndSession) {
    if (m_pDocTemplate != nullptr)
        m_pDocTemplate->CloseAllDocuments(bEndSession);
}

BOOL CWinApp::SaveAllModified() {
    return m_pDocTemplate == nullptr || m_pDocTemplate->SaveAllModified();
}

void CWinApp::OnFileNew() {
    if (m_pDocTemplate != nullptr)
        m_pDocTemplate->OpenDocumentFile(nullptr);
}

void CWinApp::OnFileOpen() {
    // Departure from Windows: there is no file dialog to choose a document with, so the command
    // opens nothing.
}
