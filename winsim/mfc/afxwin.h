// The class library's windowing classes: command targets and message maps, windows, dialogs,
// frames, the application, its command line, data exchange with controls, the wait cursor and
// the framework's message box. Written against the Win32 calls only.
#pragma once

#include "afx.h"
#include "afxres.h"

class CCmdTarget;
class CWnd;
class CMenu;
class CWinApp;
class CDataExchange;

typedef void (CCmdTarget::*AFX_PMSG)();

struct AFX_MSGMAP_ENTRY {
    UINT nMessage; // the window message
    UINT nCode;    // a command's notification code
    UINT nID;      // a command's id, or the first of a range
    UINT nLastID;
    UINT_PTR nSig; // the handler's signature (AfxSig)
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP *(PASCAL *pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY *lpEntries;
};

// A handler's pointer stored in an entry as AFX_PMSG and turned back to its own type by the
// entry's signature: the round trip gives back the handler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
template <class To, class From> inline To AfxMsgCast(From pfn) {
    return reinterpret_cast<To>(pfn);
}
#pragma GCC diagnostic pop

#include "afxmsg_.h"

#define DECLARE_MESSAGE_MAP()                                                                      \
protected:                                                                                         \
    static const AFX_MSGMAP *PASCAL GetThisMessageMap();                                           \
    const AFX_MSGMAP *GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const AFX_MSGMAP *theClass::GetMessageMap() const {                                            \
        return GetThisMessageMap();                                                                \
    }                                                                                              \
    const AFX_MSGMAP *PASCAL theClass::GetThisMessageMap() {                                       \
        using ThisClass [[maybe_unused]] = theClass;                                               \
        typedef baseClass TheBaseClass;                                                            \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                                          \
    { 0, 0, 0, 0, AfxSig_end, nullptr }                                                            \
    }                                                                                              \
    ;                                                                                              \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]};  \
    return &messageMap;                                                                            \
    }

// Something that takes commands through its message map.
class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    // Routes a command (WM_COMMAND's id and notification code) to the first handler in this
    // class's map or its bases'; TRUE when one took it.
    virtual BOOL OnCmdMsg(UINT nID, int nCode, void *pExtra, void *pHandlerInfo);

    void BeginWaitCursor();
    void EndWaitCursor();
    void RestoreWaitCursor();

protected:
    static const AFX_MSGMAP *PASCAL GetThisMessageMap();
    virtual const AFX_MSGMAP *GetMessageMap() const;
    // The first entry for a message (and for WM_COMMAND its code and id) in the map or its bases.
    static const AFX_MSGMAP_ENTRY *FindMessageEntry(const AFX_MSGMAP *pMap, UINT nMessage,
                                                    UINT nCode, UINT nID);
};

// A window of the program, attached to its HWND.
class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd();
    ~CWnd() override;

    HWND m_hWnd;
    operator HWND() const { return m_hWnd; }
    // Departure from Windows: the class library's GetSafeHwnd also answers null for a null
    // object; a member called through a null pointer is undefined in standard C++, so here the
    // caller tests the pointer.
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The object attached to the window; for a window of no object, a temporary one that lives
    // until the program next waits for input (do not keep it).
    static CWnd *PASCAL FromHandle(HWND hWnd);
    static CWnd *PASCAL FromHandlePermanent(HWND hWnd);
    BOOL Attach(HWND hWndNew);
    HWND Detach();

    virtual BOOL CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName,
                          DWORD dwStyle, int x, int y, int nWidth, int nHeight, HWND hWndParent,
                          HMENU nIDorHMenu, LPVOID lpParam = nullptr);
    virtual BOOL DestroyWindow();
    virtual BOOL PreCreateWindow(CREATESTRUCT &cs);

    // Data exchange between the object's fields and its controls.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange *pDX);

    CWnd *GetDlgItem(int nID) const;
    int GetDlgCtrlID() const;
    CWnd *GetParent() const;
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL IsWindowVisible() const;
    BOOL ShowWindow(int nCmdShow);
    void UpdateWindow();
    void SetWindowText(LPCWSTR lpszString);
    int GetWindowText(LPWSTR lpszStringBuf, int nMaxCount) const;
    void GetWindowText(CString &rString) const;
    BOOL SetForegroundWindow();
    CWnd *SetFocus();
    static CWnd *PASCAL GetFocus();
    void CenterWindow(CWnd *pAlternateOwner = nullptr);
    // The window's system menu as a temporary object; bRevert puts back the system's own.
    CMenu *GetSystemMenu(BOOL bRevert) const;
    int MessageBox(LPCWSTR lpszText, LPCWSTR lpszCaption = nullptr, UINT nType = MB_OK);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // The handlers a map names with ON_WM_…; by default the window's default processing.
    afx_msg int OnCreate(LPCREATESTRUCT lpCreateStruct);
    afx_msg void OnClose();
    afx_msg void OnDestroy();
    afx_msg BOOL OnQueryEndSession();
    afx_msg void OnEndSession(BOOL bEnding);

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // Finds the handler in the message map: TRUE with *pResult when one took the message.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The default processing of the message being handled.
    LRESULT Default();
    // Called after the window is gone; frames delete themselves here.
    virtual void PostNcDestroy();

    // The procedure the window had before the library took it over (its class's).
    WNDPROC m_pfnSuper;

    DECLARE_MESSAGE_MAP()

    friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    friend CWnd *AfxAttachCreatingWindow(HWND hWnd, WNDPROC pfnSuper);
    friend void AfxEndWindowObject(CWnd *pWnd);
    friend class CDialog;
};

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// A menu of the program: its own (attached or loaded), or a temporary object for a menu it does
// not own (FromHandle), which lives until the program next waits for input.
class CMenu : public CObject {
    DECLARE_DYNCREATE(CMenu)
public:
    CMenu();
    ~CMenu() override; // destroys the menu it is attached to

    HMENU m_hMenu;
    operator HMENU() const { return m_hMenu; }

    static CMenu *PASCAL FromHandle(HMENU hMenu);
    BOOL Attach(HMENU hMenu);
    HMENU Detach();
    BOOL LoadMenu(UINT nIDResource);
    BOOL DestroyMenu();

    // nFlags: MF_BYCOMMAND or MF_BYPOSITION. Deleting destroys a popup's menu, removing keeps it.
    BOOL DeleteMenu(UINT nPosition, UINT nFlags);
    BOOL RemoveMenu(UINT nPosition, UINT nFlags);
    UINT EnableMenuItem(UINT nIDEnableItem, UINT nEnable);
    UINT GetMenuItemCount() const;
    UINT GetMenuItemID(int nPos) const;
    CMenu *GetSubMenu(int nPos) const;
};

// A dialog from a DIALOGEX template of the program's resources.
class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    explicit CDialog(UINT nIDTemplate, CWnd *pParentWnd = nullptr);

    // Runs the dialog modally: the button's id that ended it (IDOK, IDCANCEL …), -1 when it
    // could not be made.
    virtual INT_PTR DoModal();
    void EndDialog(int nResult);

    // After the controls exist: fills them from the fields; TRUE lets the system give the focus.
    virtual BOOL OnInitDialog();

protected:
    // OK reads the controls back and ends the dialog; Cancel ends it.
    virtual void OnOK();
    virtual void OnCancel();
    // WM_INITDIALOG reaches OnInitDialog.
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) override;

    UINT m_nIDHelp; // the template's id
    CWnd *m_pParentWnd;

    DECLARE_MESSAGE_MAP()

    friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
};

INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Moves data one way between a window's fields and its controls.
class CDataExchange {
public:
    CDataExchange(CWnd *pDlgWnd, BOOL bSaveAndValidate);
    BOOL m_bSaveAndValidate; // TRUE: controls to fields
    CWnd *m_pDlgWnd;
    // The control's window; a missing control is the program's fault and stops it.
    HWND PrepareCtrl(int nIDC);
};

void AFXAPI DDX_Check(CDataExchange *pDX, int nIDC, int &value);
void AFXAPI DDX_Text(CDataExchange *pDX, int nIDC, CString &value);

// Shows the wait cursor for its lifetime.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    void Restore();
};

class CDocument;
class CView;
class CFrameWnd;
class CDocTemplate;

// What a frame needs to make its view: the view's class and the document it shows.
struct CCreateContext {
    CRuntimeClass *m_pNewViewClass = nullptr;
    CDocument *m_pCurrentDoc = nullptr;
    CDocTemplate *m_pNewDocTemplate = nullptr;
};

// FWS_ADDTOTITLE: the frame's caption names its document too.
#define FWS_ADDTOTITLE 0x00008000L

// A main window with a menu bar, the caption from its resource string and one view.
class CFrameWnd : public CWnd {
    DECLARE_DYNCREATE(CFrameWnd)
public:
    CFrameWnd();

    // Makes the frame from resource nIDResource: its string (the caption, up to the first
    // line break), menu and icon.
    virtual BOOL LoadFrame(UINT nIDResource,
                           DWORD dwDefaultStyle = WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE,
                           CWnd *pParentWnd = nullptr, CCreateContext *pContext = nullptr);
    BOOL PreCreateWindow(CREATESTRUCT &cs) override;
    // Commands go to the active view, then the frame, then the application.
    BOOL OnCmdMsg(UINT nID, int nCode, void *pExtra, void *pHandlerInfo) override;
    CView *GetActiveView() const { return m_pViewActive; }
    void SetActiveView(CView *pViewNew);
    virtual void RecalcLayout(BOOL bNotify = TRUE);
    virtual void InitialUpdateFrame(CDocument *pDoc, BOOL bMakeVisible);

    afx_msg int OnCreate(LPCREATESTRUCT lpCreateStruct);
    afx_msg void OnClose();
    afx_msg BOOL OnQueryEndSession();
    afx_msg void OnEndSession(BOOL bEnding);

protected:
    void PostNcDestroy() override;

    UINT m_nIDHelp; // the resource id the frame was loaded from
    CView *m_pViewActive;
    CCreateContext *m_pCreatingContext; // while OnCreate makes the view

    DECLARE_MESSAGE_MAP()
};

// What the command line asks the application to do. ParseParam sees each argument once.
class CCommandLineInfo : public CObject {
public:
    CCommandLineInfo();
    ~CCommandLineInfo() override;

    // pszParam: the argument, without its '/' or '-' when bFlag; bLast: the last argument.
    virtual void ParseParam(const WCHAR *pszParam, BOOL bFlag, BOOL bLast);

    enum {
        FileNew,
        FileOpen,
        FilePrint,
        FilePrintTo,
        FileDDE,
        AppRegister,
        AppUnregister,
        FileNothing = -1
    } m_nShellCommand;
    BOOL m_bShowSplash;
    BOOL m_bRunEmbedded;
    BOOL m_bRunAutomated;
    CString m_strFileName;
    CString m_strPrinterName;
    CString m_strDriverName;
    CString m_strPortName;

protected:
    void ParseParamFlag(const WCHAR *pszParam);
    void ParseParamNotFlag(const WCHAR *pszParam);
    void ParseLast(BOOL bLast);
};

// The program: one static object; the library's entry point runs it.
class CWinApp : public CCmdTarget {
    DECLARE_DYNAMIC(CWinApp)
public:
    // Without a name the application takes it from string AFX_IDS_APP_TITLE, else from the
    // image's file name.
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;

    LPCWSTR m_pszAppName;
    HINSTANCE m_hInstance;
    LPWSTR m_lpCmdLine;
    int m_nCmdShow;
    CWnd *m_pMainWnd;

    virtual BOOL InitApplication();
    virtual BOOL InitInstance();
    // The message loop; ends with ExitInstance's result at WM_QUIT.
    virtual int Run();
    // The program's exit code: the quit message's.
    virtual int ExitInstance();
    virtual int DoMessageBox(LPCWSTR lpszPrompt, UINT nType, UINT nIDPrompt);

    // Hands each argument of the command line to rCmdInfo.ParseParam.
    void ParseCommandLine(CCommandLineInfo &rCmdInfo);
    // Carries out what the command line asked for; FALSE ends the program.
    BOOL ProcessShellCommand(CCommandLineInfo &rCmdInfo);

    void AddDocTemplate(CDocTemplate *pTemplate);
    virtual CDocument *OpenDocumentFile(LPCWSTR lpszFileName);
    void CloseAllDocuments(BOOL bEndSession);
    virtual BOOL SaveAllModified();

    afx_msg void OnFileNew();
    afx_msg void OnFileOpen();
    afx_msg void OnAppExit();

    int m_nWaitCursorCount;
    MSG m_msgCur; // the message being handled

private:
    CString m_strAppName;
    CDocTemplate *m_pDocTemplate; // the single-document template, owned

    friend int AFXAPI AfxWinMain(HINSTANCE, HINSTANCE, LPWSTR, int);

    DECLARE_MESSAGE_MAP()
};

CWinApp *AFXAPI AfxGetApp();
CWnd *AFXAPI AfxGetMainWnd();
HINSTANCE AFXAPI AfxGetInstanceHandle();
HINSTANCE AFXAPI AfxGetResourceHandle();
// A box captioned with the application's name.
int AFXAPI AfxMessageBox(LPCWSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = (UINT)-1);
// A resource the program needs is missing: it ends the program.
[[noreturn]] void AFXAPI AfxThrowResourceException();
int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);

#include "afxdoc.h"
