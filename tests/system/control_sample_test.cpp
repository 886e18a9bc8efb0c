// The control-program sample of the documentation, built for the simulated PC from the same C
// source the Windows build compiles: run on a PC where Setup installed the package, its session
// with the bus holds from start to end.
#include "setup_fixture.h"

#include <string>

namespace {

class ControlSampleTest : public SetupTest {
protected:
    // A PC with a real serial port and the package installed by Setup's install button.
    void InstallWithSetup() {
        machine.AddSerialPort();
        uint32_t setup = Run(u"/Enable /Install");
        std::optional<winsim::WindowState> frame = Frame();
        ASSERT_TRUE(frame.has_value());
        desktop.Answer(u"インストール処理は、正常終了しました", IDOK);
        ASSERT_TRUE(desktop.Click(frame->Handle, IDC_INSTALL));
        ASSERT_NO_FATAL_FAILURE(Exit(setup, frame->Handle));
        desktop.TakeBoxes();
    }
};

TEST_F(ControlSampleTest, TheSampleFindsTheBusPlugsAPortAttachesTheFilterAndPutsAllBack) {
    ASSERT_NO_FATAL_FAILURE(InstallWithSetup());
    machine.WaitForPnpIdle();

    machine.InstallProgramImage(u"C:\\Wrenlink\\kestrel_panel.exe", PANEL_IMAGE);
    machine.CaptureConsole();
    uint32_t panel = machine.RunProgram(u"C:\\Wrenlink\\kestrel_panel.exe", u"");
    EXPECT_EQ(desktop.WaitForExit(panel), 0u) << machine.ConsoleOutput();
    EXPECT_EQ(machine.ConsoleOutput(), "bus interface version 0x2001\n"
                                       "plugged in port 5: 1 port(s) on the bus\n"
                                       "filter above \\Device\\Serial0: 1 filter(s), state 1\n"
                                       "filter detached, port 5 unplugged\n");
    machine.WaitForPnpIdle();
    EXPECT_TRUE(WithService(u"Plover").empty());
}

// Named a device that is not there, it stops at the attach and says so.
TEST_F(ControlSampleTest, TheSampleStopsAtTheFirstStepThatFails) {
    ASSERT_NO_FATAL_FAILURE(InstallWithSetup());

    machine.InstallProgramImage(u"C:\\Wrenlink\\kestrel_panel.exe", PANEL_IMAGE);
    machine.CaptureConsole();
    uint32_t panel = machine.RunProgram(u"C:\\Wrenlink\\kestrel_panel.exe", u"\\Device\\Serial7");
    EXPECT_EQ(desktop.WaitForExit(panel), 1u);
    std::string output = machine.ConsoleOutput();
    EXPECT_NE(output.find("plugged in port 5: 1 port(s) on the bus\nFAILED: attaching the filter"),
              std::string::npos)
        << output;
}

} // namespace
