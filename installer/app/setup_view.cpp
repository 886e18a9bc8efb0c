#include "setup_view.h"

#include "engine_ctl.h"
#include "setup_app.h"

#include <engine.h>

IMPLEMENT_DYNCREATE(CSetupView, CFormView)

BEGIN_MESSAGE_MAP(CSetupView, CFormView)
ON_BN_CLICKED(IDC_INSTALL, &CSetupView::OnInstall)
ON_BN_CLICKED(IDC_UNINSTALL, &CSetupView::OnUnInstall)
ON_BN_CLICKED(IDC_UPDATE, &CSetupView::OnUpdate)
END_MESSAGE_MAP()

CSetupView::CSetupView() : CFormView(IDD_SETUP_FORM) {}

CSetupView::~CSetupView() {}

BOOL CSetupView::PreCreateWindow(CREATESTRUCT &cs) {
    // Neither a border nor a sunken edge around the form.
    cs.style &= ~WS_BORDER;
    return CFormView::PreCreateWindow(cs);
}

// Ties m_strLog to the log box; Finish calls UpdateData(FALSE) to send the text to the screen.
void CSetupView::DoDataExchange(CDataExchange *pDX) {
    CFormView::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_LOG, m_strLog);
}

void CSetupView::OnInitialUpdate() {
    CFormView::OnInitialUpdate();
    // The frame takes the form's size here, while it is still hidden; InitInstance centres it
    // afterwards, so the size must be settled by then.
    GetParentFrame()->RecalcLayout();
    ResizeParentToFit();
    UpdateButtonStates();
}

namespace {

const WCHAR kControlPanelClass[] = L"PloverAppClass";

} // namespace

// Runs at start-up and again after each operation to undo DisableOperationButtons. With both
// Install and Update set, the second block overrides the first, leaving Update enabled and
// focused. With no mode set, the buttons stay as they are.
void CSetupView::UpdateButtonStates() {
    CSetupApp *pApp = static_cast<CSetupApp *>(AfxGetApp());
    CWnd *pInstall = GetDlgItem(IDC_INSTALL);
    CWnd *pUnInstall = GetDlgItem(IDC_UNINSTALL);
    CWnd *pUpdate = GetDlgItem(IDC_UPDATE);
    // Each mode in turn, so that uninstall wins over update and update over install.
    if (pApp->m_bInstall) {
        if (pInstall != nullptr) {
            pInstall->EnableWindow(TRUE);
            pInstall->SetFocus();
        }
        if (pUnInstall != nullptr)
            pUnInstall->EnableWindow(FALSE);
        if (pUpdate != nullptr)
            pUpdate->EnableWindow(FALSE);
    }
    if (pApp->m_bUpdate) {
        if (pInstall != nullptr)
            pInstall->EnableWindow(FALSE);
        if (pUnInstall != nullptr)
            pUnInstall->EnableWindow(FALSE);
        if (pUpdate != nullptr) {
            pUpdate->EnableWindow(TRUE);
            pUpdate->SetFocus();
        }
    }
    if (pApp->m_bUnInstall) {
        if (pInstall != nullptr)
            pInstall->EnableWindow(FALSE);
        if (pUnInstall != nullptr) {
            pUnInstall->EnableWindow(TRUE);
            pUnInstall->SetFocus();
        }
        if (pUpdate != nullptr)
            pUpdate->EnableWindow(FALSE);
    }
}

void CSetupView::DisableOperationButtons() {
    const int buttons[] = {IDC_INSTALL, IDC_UNINSTALL, IDC_UPDATE};
    for (int nId : buttons)
        if (CWnd *pButton = GetDlgItem(nId))
            pButton->EnableWindow(FALSE);
}

// Joins title and outcome into one sentence: ResultOk for an install reads "インストール処理は、正常終了しました". A
// code without a case leaves the second half blank.
int CSetupView::ShowResult(LPCWSTR pszTitle, int nCode) {
    LPCWSTR pszText = L"";
    switch (nCode) {
        case ResultOk:
            pszText = L"正常終了しました";
            break;
        case ResultReboot:
            pszText = L"正常終了しました\n設定を有効にするためにはシステムの再起動が必要です\n";
            break;
        case ResultFail:
            pszText = L"異常終了しました";
            break;
        case ResultUsage:
            pszText = L"USAGE";
            break;
        case ResultNotFound:
            pszText = L"対象が検索されなかったため中断されました";
            break;
        case ResultNotRun:
            pszText = L"実行されませんでした。";
            break;
    }
    CString strMessage;
    strMessage.Format(L"%sは、%s", pszTitle, pszText);
    AfxMessageBox(strMessage, MB_OK);
    return nCode;
}

// The checks run from cheapest to most intrusive, and the first failure ends them with its own
// message. A null confirmation skips the question, as OnInstall does.
BOOL CSetupView::MayStart(LPCWSTR pszRightsMessage, LPCWSTR pszConfirmation) {
    if (::FindWindowW(kControlPanelClass, nullptr) != nullptr) {
        AfxMessageBox(L"「Wrenlink 制御パネル」を終了してください", MB_OK);
        return FALSE;
    }
    if (!IsAdministrator()) {
        AfxMessageBox(pszRightsMessage, MB_OK);
        return FALSE;
    }
    return pszConfirmation == nullptr || AfxMessageBox(pszConfirmation, MB_YESNO) == IDYES;
}

void CSetupView::Finish(LPCWSTR pszTitle, int nCode) {
    ShowResult(pszTitle, nCode);
    // The log reaches the form after the result box is closed, because ShowResult waits for the
    // user.
    UpdateData(FALSE);
    if (nCode == ResultReboot &&
        AfxMessageBox(L"システムの再起動を行いますか?", MB_YESNO) == IDYES) {
        // Set before the restart is requested, since ExitInstance reads it when the program
        // closes.
        static_cast<CSetupApp *>(AfxGetApp())->m_bRebootChosen = 1;
        // A restart that cannot be asked for leaves the program as it is: nothing to report.
        RebootSystem();
    }
    UpdateButtonStates();
}

void CSetupView::OnInstall() {
    if (!MayStart(L"インストールを行うには、Administrator権限が必要です", nullptr))
        return;
    CWaitCursor wait;
    DisableOperationButtons();
    CEngineCtl engine;
    // The engine call is an argument, so it has finished and filled m_strLog before Finish starts.
    Finish(L"インストール処理", engine.Install(m_strLog));
}

void CSetupView::OnUnInstall() {
    if (!MayStart(L"アンインストールを行うには、Administrator権限が必要です",
                  L"ご注意）\n"
                  L"過去に接続(ﾌﾟﾗｸﾞｲﾝ)状態にした事の有る分配ﾎﾟｰﾄは接続した状態でｱﾝｲﾝｽﾄｰﾙを"
                  L"行って下さい\n"
                  L"この時、分配ﾎﾟｰﾄを他のﾌﾟﾛｾｽが使用中で無い事を確認してください。\n"
                  L"接続状態にしないままｱﾝｲﾝｽﾄｰﾙを行った場合は、通信Portの(COMx)番号が"
                  L"割り当てられたままになります。\n"
                  L"上記状態になってしまった場合は、手動で削除してください。\n"
                  L"\n"
                  L"ｱﾝｲﾝｽﾄｰﾙ処理を開始してよろしいですか？"))
        return;
    CWaitCursor wait;
    DisableOperationButtons();
    CEngineCtl engine;
    Finish(L"アンインストール処理", engine.UnInstall(m_strLog));
}

// Passes on the command line's target mask: 1 updates the bus driver, 2 the function driver, 3
// both. Update appends to m_strLog, whereas Install and UnInstall start it afresh.
void CSetupView::OnUpdate() {
    if (!MayStart(L"アップデートを行うには、Administrator権限が必要です",
                  L"ご注意）\n"
                  L"分配ﾎﾟｰﾄを使用中のプログラムを全て終了した状態でｱｯﾌﾟﾃﾞｰﾄを行って下さい\n"
                  L"使用中のﾎﾟｰﾄがある場合は、更新を有効にするためにｼｽﾃﾑの再起動が必要になります\n"
                  L"ｱｯﾌﾟﾃﾞｰﾄ処理直後、分配ﾎﾟｰﾄは切断状態になります。\n"
                  L"「Wrenlink\u3000制御ﾊﾟﾈﾙ」に戻って「適用」を実施してください\n"
                  L"ｱｯﾌﾟﾃﾞｰﾄ処理を開始してよろしいですか？"))
        return;
    CWaitCursor wait;
    DisableOperationButtons();
    CEngineCtl engine;
    Finish(L"アップデート処理",
           engine.Update(static_cast<CSetupApp *>(AfxGetApp())->m_nUpdateTarget, m_strLog));
}

// Asks Windows whether the caller's token would be granted access to an object open to
// Administrators alone. Any failure on the way gives FALSE. A token in which the group is present
// for denial only, as under UAC without elevation, gives FALSE too.
BOOL IsAdministrator() {
    HANDLE hToken = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &hToken)) {
        // A thread that is not impersonating has no token of its own, so the process token serves;
        // any other error ends the check.
        if (::GetLastError() != ERROR_NO_TOKEN ||
            !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &hToken))
            return FALSE;
    }
    BOOL bAdministrator = FALSE;
    HANDLE hDuplicate = nullptr;
    PSID pAdministrators = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    PACL pAcl = nullptr;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    // AccessCheck accepts impersonation tokens only, and a process token is a primary one, hence
    // the duplicate.
    if (::DuplicateToken(hToken, SecurityImpersonation, &hDuplicate) &&
        ::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                   DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &pAdministrators)) {
        // 16 is the 8-byte ACL header plus the 12-byte access-allowed entry, less the 4 bytes
        // where its SID begins. The Administrators SID takes 16 bytes, so the list needs 32.
        DWORD cbAcl = 16 + ::GetLengthSid(pAdministrators);
        pDescriptor = ::LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
        pAcl = static_cast<PACL>(::LocalAlloc(LPTR, cbAcl));
        // AccessCheck rejects a descriptor without owner and group, so both are set along with the
        // access list.
        if (pDescriptor != nullptr && pAcl != nullptr &&
            ::InitializeSecurityDescriptor(pDescriptor, SECURITY_DESCRIPTOR_REVISION) &&
            ::InitializeAcl(pAcl, cbAcl, ACL_REVISION) &&
            ::AddAccessAllowedAce(pAcl, ACL_REVISION, 3, pAdministrators) &&
            ::SetSecurityDescriptorDacl(pDescriptor, TRUE, pAcl, FALSE) &&
            ::SetSecurityDescriptorGroup(pDescriptor, pAdministrators, FALSE) &&
            ::SetSecurityDescriptorOwner(pDescriptor, pAdministrators, FALSE) &&
            ::IsValidSecurityDescriptor(pDescriptor)) {
            // The rights are private bits: read is 1, write 2, execute none, all 3. The entry
            // grants 3 and the check asks for 1.
            GENERIC_MAPPING mapping = {1, 2, 0, 3};
            BYTE privileges[20];
            DWORD cbPrivileges = sizeof privileges, dwGranted = 0;
            BOOL bStatus = FALSE;
            // The return value says whether the check ran; the verdict is in bStatus, which counts
            // only then.
            if (::AccessCheck(pDescriptor, hDuplicate, 1, &mapping,
                              reinterpret_cast<PPRIVILEGE_SET>(privileges), &cbPrivileges,
                              &dwGranted, &bStatus))
                bAdministrator = bStatus;
        }
    }
    // Pointers and handles start as null, so this clean-up works from whichever step failed.
    // hToken needs no test: without it the function has already returned.
    if (pAcl != nullptr)
        ::LocalFree(pAcl);
    if (pDescriptor != nullptr)
        ::LocalFree(pDescriptor);
    if (pAdministrators != nullptr)
        ::FreeSid(pAdministrators);
    if (hDuplicate != nullptr)
        ::CloseHandle(hDuplicate);
    ::CloseHandle(hToken);
    return bAdministrator;
}
