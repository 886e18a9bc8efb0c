#include "cmd_line_info.h"

#include "engine_ctl.h"
#include "setup_app.h"

#include <ascii_case.h>

CMyCmdLineInfo::CMyCmdLineInfo()
    : m_bUnInstall(0), m_bUpdate(0), m_bInstall(0), m_bEnable(0), m_nUpdateTarget(0) {}

CMyCmdLineInfo::~CMyCmdLineInfo() {}

void CMyCmdLineInfo::ParseParam(const WCHAR *pszParam, BOOL bFlag, BOOL bLast) {
    CCommandLineInfo::ParseParam(pszParam, bFlag, bLast);
    if (!bFlag)
        return;
    // Whole names, the case of ASCII letters ignored; switches add up, and an unknown one is
    // ignored.
    if (ascii_case::Equal(pszParam, L"Enable"))
        m_bEnable = 1;
    if (ascii_case::Equal(pszParam, L"Install"))
        m_bInstall = 1;
    if (ascii_case::Equal(pszParam, L"Update")) {
        m_bUpdate = 1;
        m_nUpdateTarget |= UPDATE_TARGET_BUS | UPDATE_TARGET_FUNCTION;
    }
    if (ascii_case::Equal(pszParam, L"UnInstall"))
        m_bUnInstall = 1;
    if (ascii_case::Equal(pszParam, L"UpdateBus")) {
        m_bUpdate = 1;
        m_nUpdateTarget |= UPDATE_TARGET_BUS;
    }
    if (ascii_case::Equal(pszParam, L"UpdateFunction")) {
        m_bUpdate = 1;
        m_nUpdateTarget |= UPDATE_TARGET_FUNCTION;
    }
}
