// Documents, views and the single-document template that makes them with their frame. Included
// by <afxwin.h>.
#pragma once

// The data a program shows; this library's documents are never loaded from or saved to files.
class CDocument : public CCmdTarget {
    DECLARE_DYNAMIC(CDocument)
public:
    CDocument();
    ~CDocument() override;

    // A fresh, empty document: TRUE when it could be made.
    virtual BOOL OnNewDocument();
    virtual BOOL OnOpenDocument(LPCWSTR lpszPathName);
    virtual void OnCloseDocument();
    virtual BOOL SaveModified();
    virtual void DeleteContents();
    BOOL IsModified() const { return m_bModified; }
    void SetModifiedFlag(BOOL bModified = TRUE) { m_bModified = bModified; }
    const CString &GetTitle() const { return m_strTitle; }
    virtual void SetTitle(LPCWSTR lpszTitle);
    CDocTemplate *GetDocTemplate() const { return m_pDocTemplate; }
    CView *GetView() const { return m_pView; } // the one view of a single-document program

protected:
    CString m_strTitle;
    BOOL m_bModified;
    CDocTemplate *m_pDocTemplate;
    CView *m_pView;

    friend class CView;
    friend class CFormView;
    friend class CDocTemplate;
    friend class CSingleDocTemplate;
};

// A child window of the frame that shows the document.
class CView : public CWnd {
    DECLARE_DYNAMIC(CView)
public:
    CView();
    ~CView() override;
    CDocument *GetDocument() const { return m_pDocument; }
    // After the frame and the document are made, before the frame is shown.
    virtual void OnInitialUpdate();
    // Makes the view as the frame's child from the frame's creation context.
    virtual BOOL Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle,
                        const RECT &rect, CWnd *pParentWnd, UINT nID, CCreateContext *pContext);
    CFrameWnd *GetParentFrame() const;

protected:
    void PostNcDestroy() override;
    CDocument *m_pDocument;

    friend class CFrameWnd;
};

// Which classes make a document, its frame and its view, and the resource they share.
class CDocTemplate : public CCmdTarget {
public:
    CDocTemplate(UINT nIDResource, CRuntimeClass *pDocClass, CRuntimeClass *pFrameClass,
                 CRuntimeClass *pViewClass);
    ~CDocTemplate() override;
    // bMakeVisible: the frame is shown with the application's show command.
    virtual CDocument *OpenDocumentFile(LPCWSTR lpszPathName, BOOL bMakeVisible = TRUE) = 0;
    virtual void CloseAllDocuments(BOOL bEndSession) = 0;
    virtual BOOL SaveAllModified() = 0;
    UINT GetResourceID() const { return m_nIDResource; }

protected:
    CDocument *CreateNewDocument();
    CFrameWnd *CreateNewFrame(CDocument *pDoc);
    UINT m_nIDResource;
    CRuntimeClass *m_pDocClass;
    CRuntimeClass *m_pFrameClass;
    CRuntimeClass *m_pViewClass;
};

// One document at a time, in the application's main frame.
class CSingleDocTemplate : public CDocTemplate {
public:
    CSingleDocTemplate(UINT nIDResource, CRuntimeClass *pDocClass, CRuntimeClass *pFrameClass,
                       CRuntimeClass *pViewClass);
    ~CSingleDocTemplate() override;
    CDocument *OpenDocumentFile(LPCWSTR lpszPathName, BOOL bMakeVisible = TRUE) override;
    void CloseAllDocuments(BOOL bEndSession) override;
    BOOL SaveAllModified() override;

private:
    CDocument *m_pOnlyDoc;
};
