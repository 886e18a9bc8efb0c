/*
 * Turns Setup's command line into mode flags and a mask of drivers to update. The framework calls
 * ParseParam for each argument, and CSetupApp::InitInstance copies the results once parsing is
 * done.
 */
#include "cmd_line_info.h"

#include "setup_app.h"

CMyCmdLineInfo::CMyCmdLineInfo()
    : m_bUnInstall(0), m_bUpdate(0), m_bInstall(0), m_bEnable(0), m_nUpdateTarget(0) {}

CMyCmdLineInfo::~CMyCmdLineInfo() {}

void CMyCmdLineInfo::ParseParam(const WCHAR *pszParam, BOOL bFlag, BOOL bLast) {
    CCommandLineInfo::ParseParam(pszParam, bFlag, bLast);
    if (!bFlag)
        return;
    // Whole names without case; switches add up, and an unknown one is ignored.
    if (lstrcmpiW(pszParam, L"Enable") == 0)
        m_bEnable = 1;
    if (lstrcmpiW(pszParam, L"Install") == 0)
        m_bInstall = 1;
    if (lstrcmpiW(pszParam, L"Update") == 0) {
        m_bUpdate = 1;
        m_nUpdateTarget |= UPDATE_TARGET_BUS | UPDATE_TARGET_FUNCTION;
    }
    if (lstrcmpiW(pszParam, L"UnInstall") == 0)
        m_bUnInstall = 1;
    // The targets are OR-ed, so UpdateBus (1) together with UpdateFunction (2) gives 3, the same
    // as Update.
    if (lstrcmpiW(pszParam, L"UpdateBus") == 0) {
        m_bUpdate = 1;
        m_nUpdateTarget |= UPDATE_TARGET_BUS;
    }
    if (lstrcmpiW(pszParam, L"UpdateFunction") == 0) {
        m_bUpdate = 1;
        m_nUpdateTarget |= UPDATE_TARGET_FUNCTION;
    }
}
