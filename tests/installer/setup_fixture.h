// Setup.exe on the machine as the person at the desktop meets it: the package folder with the
// installer and the control panel beside it, Setup started with switches, its frame and
// controls read, its boxes answered.
#pragma once

#include "resource.h"

#include <afxres.h>
#include <machine/machine.h>
#include <wide.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline const char16_t kHandBack[] = u"「Wrenlink 制御パネル」に戻ります。\nよろしいですか？";
// The questions before an uninstall and an update.
inline const char16_t kUnInstallQuestion[] =
    u"ご注意）\n過去に接続(ﾌﾟﾗｸﾞｲﾝ)"
    u"状態にした事の有る分配ﾎﾟｰﾄは接続した状態でｱﾝｲﾝｽﾄｰﾙを行って下さい\n"
    u"この時、分配ﾎﾟｰﾄを他のﾌﾟﾛｾｽが使用中で無い事を確認してください。\n"
    u"接続状態にしないままｱﾝｲﾝｽﾄｰﾙを行った場合は、通信Portの(COMx)番号が割り当てられたままになり"
    u"ます。\n上記状態になってしまった場合は、手動で削除してください。\n\n"
    u"ｱﾝｲﾝｽﾄｰﾙ処理を開始してよろしいですか？";
inline const char16_t kUpdateQuestion[] =
    u"ご注意）\n分配ﾎﾟｰﾄを使用中のプログラムを全て終了した状態でｱｯﾌﾟﾃﾞｰﾄを行って下さい\n"
    u"使用中のﾎﾟｰﾄがある場合は、更新を有効にするためにｼｽﾃﾑの再起動が必要になります\n"
    u"ｱｯﾌﾟﾃﾞｰﾄ処理直後、分配ﾎﾟｰﾄは切断状態になります。\n"
    u"「Wrenlink\u3000制御ﾊﾟﾈﾙ」に戻って「適用」を実施してください\n"
    u"ｱｯﾌﾟﾃﾞｰﾄ処理を開始してよろしいですか？";

class SetupTest : public testing::Test {
protected:
    winsim::Machine machine;
    winsim::Desktop &desktop = machine.Desktop();

    // The package's folder, with the installer beside the control panel, which starts it there.
    void SetUp() override {
        machine.PlaceFolder(u"C:\\Wrenlink", KESTREL_PACKAGE);
        machine.InstallProgramImage(u"C:\\Wrenlink\\Setup.exe", SETUP_IMAGE);
        machine.InstallControlPanel(u"C:\\Wrenlink\\Plover.exe");
    }

    uint32_t Run(const std::u16string &arguments) {
        return machine.RunProgram(u"C:\\Wrenlink\\Setup.exe", arguments);
    }

    std::optional<winsim::WindowState> Frame() {
        EXPECT_TRUE(desktop.WaitIdle());
        return desktop.Find(u"PloverSetupClass");
    }

    static const winsim::ControlState *Control(const winsim::WindowState &window, int id) {
        for (const auto &control : window.Controls)
            if (control.Id == id)
                return &control;
        return nullptr;
    }

    // The programs started from the image at that path.
    std::vector<winsim::ProgramInfo> Started(const std::u16string &image) {
        std::vector<winsim::ProgramInfo> found;
        for (const auto &program : desktop.Programs())
            if (program.Image == image)
                found.push_back(program);
        return found;
    }

    // The devices a service serves now.
    std::vector<winsim::DeviceNodeInfo> WithService(const std::u16string &service) {
        std::vector<winsim::DeviceNodeInfo> found;
        for (const auto &device : machine.Devices())
            if (device.Service == service)
                found.push_back(device);
        return found;
    }

    // Leaves through the menu's exit, declining the hand-back.
    void Exit(uint32_t id, HWND frame) {
        desktop.Answer(kHandBack, IDNO);
        ASSERT_TRUE(desktop.Command(frame, ID_APP_EXIT));
        EXPECT_EQ(desktop.WaitForExit(id), 0u);
    }
};
