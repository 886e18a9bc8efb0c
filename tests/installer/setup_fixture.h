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

    // Leaves through the menu's exit, declining the hand-back.
    void Exit(uint32_t id, HWND frame) {
        desktop.Answer(kHandBack, IDNO);
        ASSERT_TRUE(desktop.Command(frame, ID_APP_EXIT));
        EXPECT_EQ(desktop.WaitForExit(id), 0u);
    }
};
