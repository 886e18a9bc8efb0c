// Setup's command line: the framework's standard switches, then the program's own.
#pragma once

#include <afxwin.h>

class CMyCmdLineInfo : public CCommandLineInfo {
public:
    CMyCmdLineInfo();
    ~CMyCmdLineInfo() override;

    int m_bUnInstall;
    int m_bUpdate;
    int m_bInstall;
    int m_bEnable;
    int m_nUpdateTarget;

    void ParseParam(const WCHAR *pszParam, BOOL bFlag, BOOL bLast) override;
};
