// The command line: each argument handed to the program's CCommandLineInfo, and what the
// standard switches ask the application to do.
#include "afxwin.h"

#include <shellapi.h>

CCommandLineInfo::CCommandLineInfo()
    : m_nShellCommand(FileNew), m_bShowSplash(TRUE), m_bRunEmbedded(FALSE), m_bRunAutomated(FALSE) {
}

CCommandLineInfo::~CCommandLineInfo() = default;

void CCommandLineInfo::ParseParam(const WCHAR *pszParam, BOOL bFlag, BOOL bLast) {
    if (bFlag)
        ParseParamFlag(pszParam);
    else
        ParseParamNotFlag(pszParam);
    ParseLast(bLast);
}

void CCommandLineInfo::ParseParamFlag(const WCHAR *pszParam) {
    if (lstrcmpiW(pszParam, L"pt") == 0)
        m_nShellCommand = FilePrintTo;
    else if (lstrcmpiW(pszParam, L"p") == 0)
        m_nShellCommand = FilePrint;
    else if (lstrcmpiW(pszParam, L"Register") == 0 || lstrcmpiW(pszParam, L"Regserver") == 0)
        m_nShellCommand = AppRegister;
    else if (lstrcmpiW(pszParam, L"Unregister") == 0 || lstrcmpiW(pszParam, L"Unregserver") == 0)
        m_nShellCommand = AppUnregister;
    else if (lstrcmpiW(pszParam, L"dde") == 0)
        m_nShellCommand = FileDDE;
    else if (lstrcmpiW(pszParam, L"Embedding") == 0)
        m_bRunEmbedded = TRUE;
    else if (lstrcmpiW(pszParam, L"Automation") == 0)
        m_bRunAutomated = TRUE;
}

void CCommandLineInfo::ParseParamNotFlag(const WCHAR *pszParam) {
    // The first plain argument names the document; after /pt the next three name the printer,
    // its driver and its port.
    if (m_strFileName.IsEmpty())
        m_strFileName = pszParam;
    else if (m_nShellCommand == FilePrintTo && m_strPrinterName.IsEmpty())
        m_strPrinterName = pszParam;
    else if (m_nShellCommand == FilePrintTo && m_strDriverName.IsEmpty())
        m_strDriverName = pszParam;
    else if (m_nShellCommand == FilePrintTo && m_strPortName.IsEmpty())
        m_strPortName = pszParam;
}

void CCommandLineInfo::ParseLast(BOOL bLast) {
    if (!bLast)
        return;
    if (m_nShellCommand == FileNew && !m_strFileName.IsEmpty())
        m_nShellCommand = FileOpen;
    m_bShowSplash = !m_bRunEmbedded && !m_bRunAutomated;
}

void CWinApp::ParseCommandLine(CCommandLineInfo &rCmdInfo) {
    // The program's own name (the first word) is no argument.
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr)
        return;
    for (int i = 1; i < count; ++i) {
        const WCHAR *pszParam = argv[i];
        BOOL bFlag = pszParam[0] == L'-' || pszParam[0] == L'/';
        if (bFlag)
            ++pszParam;
        rCmdInfo.ParseParam(pszParam, bFlag, i == count - 1);
    }
    LocalFree(argv);
}

BOOL CWinApp::ProcessShellCommand(CCommandLineInfo &rCmdInfo) {
    switch (rCmdInfo.m_nShellCommand) {
        case CCommandLineInfo::FileNothing:
            return TRUE;
        case CCommandLineInfo::FileNew:
            if (!OnCmdMsg(ID_FILE_NEW, 0, nullptr, nullptr))
                OnFileNew();
            return m_pMainWnd != nullptr;
        case CCommandLineInfo::FileOpen:
            return OpenDocumentFile(rCmdInfo.m_strFileName) != nullptr;
        default:
            // Departure from Windows: registering the program's document types (/Register,
            // /Unregister), printing (/p, /pt) and DDE (/dde) are not modelled: the program
            // ends at once, as the class library ends it after registering or printing,
            // without having written the registry, printed or waited for DDE.
            return FALSE;
    }
}
