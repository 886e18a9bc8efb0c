// Device state changes through SetupAPI's class installer calls as a program makes them:
// DIF_PROPERTYCHANGE (enable, disable, restart) and DIF_REMOVE on devices of the test bus, seen
// through the configuration manager, across restarts, with drivers that veto the stop.
#include "pnp_fixture.h"

#include <setupapi.h>
#include <winsim/trace.h>

#include <functional>

namespace pnptest {
namespace {

using DeviceStateTest = PnpTest;

// The result points into the caller's string, so it is good only while that string lives and is
// not changed. A temporary passed here must be used up within the same statement.
LPCWSTR W(const std::u16string &text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

// The device's state as the configuration manager reports it.
std::string State(const std::u16string &id) {
    // The normal lookup finds only devices that are in the tree now. A phantom, unplugged but
    // still registered, therefore gives "not present" just like a device that was removed;
    // OpenError tells the two apart.
    DEVINST devInst = 0;
    if (CM_Locate_DevNode_ExW(&devInst, const_cast<DEVINSTID_W>(W(id)), CM_LOCATE_DEVNODE_NORMAL,
                              nullptr) != CR_SUCCESS)
        return "not present";
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status_Ex(&status, &problem, devInst, 0, nullptr) != CR_SUCCESS)
        return "no status";
    // The problem is tested before the started bit so that its code reaches the test: a disabled
    // device gives "problem 22", not a bare "not started".
    if (status & DN_HAS_PROBLEM)
        return "problem " + std::to_string(problem);
    return (status & DN_STARTED) ? "started" : "not started";
}

// One device opened into a set of its own, as a program changes it.
class OneDevice {
public:
    // The set is created in the initializer list because the body opens the device into it. The
    // checks are EXPECTs since a constructor cannot return early the way an ASSERT does; a failed
    // open is reported and the test goes on.
    explicit OneDevice(const std::u16string &id)
        : set_(SetupDiCreateDeviceInfoList(nullptr, nullptr)) {
        device_.cbSize = sizeof device_;
        EXPECT_TRUE(SetupDiOpenDeviceInfoW(set_, W(id), nullptr, 0, &device_))
            << Utf8(id) << ": " << std::hex << GetLastError();
    }
    // For a temporary, as in OneDevice(id).Change(...), this runs before the next statement. A
    // GetLastError there still sees Change's error only as long as a successful destroy leaves the
    // last error alone.
    ~OneDevice() { EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set_)); }

    // Stores the parameters on the device, then runs the installer call, which picks them up from
    // there. The installer call comes last, so GetLastError after a FALSE result belongs to it and
    // not to the setup.
    BOOL Change(DWORD stateChange, DWORD scope, DWORD profile = 0) {
        SP_PROPCHANGE_PARAMS params{};
        // This size covers the header alone; the size of the whole structure goes to
        // SetupDiSetClassInstallParamsW as its own argument. InstallFunction has to name the same
        // function as the call that follows.
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
        params.StateChange = stateChange;
        params.Scope = scope;
        params.HwProfile = profile;
        EXPECT_TRUE(SetupDiSetClassInstallParamsW(set_, &device_, &params.ClassInstallHeader,
                                                  sizeof params));
        return SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set_, &device_);
    }
    // With the removal parameters a program sets, or with none.
    BOOL Remove(bool withParams = true) {
        // With false nothing is stored, so the call runs without parameters as long as the object
        // is new. After a Change, true is needed to replace the property change parameters with
        // removal ones.
        if (withParams) {
            SP_REMOVEDEVICE_PARAMS params{};
            params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
            params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
            params.Scope = DI_REMOVEDEVICE_GLOBAL;
            EXPECT_TRUE(SetupDiSetClassInstallParamsW(set_, &device_, &params.ClassInstallHeader,
                                                      sizeof params));
        }
        return SetupDiCallClassInstaller(DIF_REMOVE, set_, &device_);
    }
    HDEVINFO Handle() const { return set_; }
    PSP_DEVINFO_DATA Data() { return &device_; }
    // The installer reports a pending restart through these flags on the device element, so they
    // must be read from the object that made the request. Opening the device into another set
    // would not show them.
    DWORD InstallFlags() {
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof params;
        EXPECT_TRUE(SetupDiGetDeviceInstallParamsW(set_, &device_, &params));
        return params.Flags;
    }

private:
    HDEVINFO set_;
    SP_DEVINFO_DATA device_{};
};

// Whether the device is still registered: a program can open it into a set.
DWORD OpenError(const std::u16string &id) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // The error is taken before the set is destroyed, since that call may change the last error.
    // Zero means the device is registered, whether it is present or a phantom.
    DWORD error = SetupDiOpenDeviceInfoW(set, W(id), nullptr, 0, &device) ? 0 : GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    return error;
}

TEST_F(DeviceStateTest, DisableEnableAndRestartStopAndStartTheDeviceAsWindowsDoes) {
    bus = machine->AddRootDevice(kBusHardwareId, u"TestBus");
    machine->WaitForPnpIdle();
    ASSERT_EQ(State(bus), "started");
    OneDevice device(bus);
    // Each pass ends with the device enabled and started, so the second scope begins from the same
    // state as the first.
    for (DWORD scope : {DICS_FLAG_GLOBAL, DICS_FLAG_CONFIGSPECIFIC}) {
        SCOPED_TRACE(scope);
        // Drops what the driver printed when the device first started, or in the pass before, so
        // that the sequence compared below belongs to this pass alone.
        winsim::ClearDebugOutput();
        EXPECT_TRUE(device.Change(DICS_DISABLE, scope)) << GetLastError();
        EXPECT_EQ(State(bus), "problem 22") << "CM_PROB_DISABLED";
        EXPECT_TRUE(device.Change(DICS_DISABLE, scope)) << "a second disable changes nothing";
        EXPECT_TRUE(device.Change(DICS_PROPCHANGE, scope)) << "nor does restarting it";
        EXPECT_EQ(State(bus), "problem 22");
        EXPECT_TRUE(device.Change(DICS_ENABLE, scope)) << GetLastError();
        EXPECT_EQ(State(bus), "started");
        EXPECT_TRUE(device.Change(DICS_ENABLE, scope)) << "enabling an enabled device succeeds";
        EXPECT_TRUE(device.Change(DICS_PROPCHANGE, scope)) << GetLastError();
        EXPECT_EQ(State(bus), "started");
        // Six requests leave only eight entries. The first disable gives the first stop, the first
        // enable gives AddDevice and START_DEVICE, and the last restart gives a full stop and
        // start. The second disable, the restart while disabled and the second enable must not
        // reach the driver.
        EXPECT_EQ(Joined(StateChanges("TestBus: bus")),
                  "QUERY_REMOVE_DEVICE | REMOVE_DEVICE | AddDevice | START_DEVICE | "
                  "QUERY_REMOVE_DEVICE | REMOVE_DEVICE | AddDevice | START_DEVICE");
        // Both stops were accepted by the driver, so no restart of the machine may be asked for;
        // compare the vetoed stop further down.
        EXPECT_EQ(device.InstallFlags() & (DI_NEEDRESTART | DI_NEEDREBOOT), 0u);
    }
}

// Windows keeps a disable in the registry (ConfigFlags for every hardware profile, the
// profile's CSConfigFlags for one): the device stays off after a restart, until enabled in the
// scope it was disabled in.
TEST_F(DeviceStateTest, ADisableIsKeptAcrossARestartUntilEnabledInItsOwnScope) {
    struct Case {
        DWORD DisableScope, OtherScope;
    };
    for (Case c : {Case{DICS_FLAG_GLOBAL, DICS_FLAG_CONFIGSPECIFIC},
                   Case{DICS_FLAG_CONFIGSPECIFIC, DICS_FLAG_GLOBAL}}) {
        SCOPED_TRACE(c.DisableScope);
        std::u16string id = machine->AddRootDevice(kBusHardwareId, u"TestBus");
        machine->WaitForPnpIdle();
        // The temporary closes its set at the end of the statement, so no set is left open when
        // the machine restarts. The later steps open the device anew for the same reason.
        EXPECT_TRUE(OneDevice(id).Change(DICS_DISABLE, c.DisableScope)) << GetLastError();
        machine->Restart();
        EXPECT_EQ(State(id), "problem 22");
        // The call succeeds although the device stays off. The two scopes are stored apart, and
        // the device starts only when neither of them holds a disable.
        EXPECT_TRUE(OneDevice(id).Change(DICS_ENABLE, c.OtherScope)) << GetLastError();
        EXPECT_EQ(State(id), "problem 22") << "still disabled in the other scope";
        EXPECT_TRUE(OneDevice(id).Change(DICS_ENABLE, c.DisableScope)) << GetLastError();
        EXPECT_EQ(State(id), "started");
        // A second restart shows that the enable was stored as well and did not merely start the
        // device for this session.
        machine->Restart();
        EXPECT_EQ(State(id), "started");
        // Removed so that the other scope's case starts with a device of its own and no leftover
        // from this one.
        EXPECT_TRUE(OneDevice(id).Remove());
    }
}

// When a driver vetoes the query-remove, Windows still reports success, asks for a restart
// (DI_NEEDREBOOT) and carries the change out at the next boot.
TEST_F(DeviceStateTest, AVetoedStopSucceedsAsksForARestartAndTakesEffectAtTheNextBoot) {
    // Call makes the request on an opened device, and AfterRestart is the text State must give
    // once the machine has booted again.
    struct Case {
        const char *Request;
        std::function<BOOL(OneDevice &)> Call;
        std::string AfterRestart;
    };
    const Case cases[] = {
        {"disable", [](OneDevice &d) { return d.Change(DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC); },
         "problem 22"},
        {"restart", [](OneDevice &d) { return d.Change(DICS_PROPCHANGE, DICS_FLAG_GLOBAL); },
         "started"},
        {"remove", [](OneDevice &d) { return d.Remove(); }, "not present"},
    };
    // The channel has to be on before the capture starts, or the line about the veto would not be
    // recorded. It is switched off again after the loop.
    winsim::SetTraceChannels("setupapi");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Request);
        // Every round needs a new bus, because the one before removed its device and closed its
        // handle. The wrapper ends the test when StartBus fails, since an ASSERT inside a helper
        // leaves only the helper.
        ASSERT_NO_FATAL_FAILURE(StartBus());
        ASSERT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, TESTBUS_VETO_QUERY_REMOVE));
        winsim::StartTraceCapture();
        {
            OneDevice device(bus);
            EXPECT_TRUE(c.Call(device)) << GetLastError();
            EXPECT_EQ(device.InstallFlags() & DI_NEEDREBOOT, static_cast<DWORD>(DI_NEEDREBOOT));
        }
        std::string trace = winsim::CapturedTrace();
        winsim::StopTraceCapture();
        EXPECT_NE(trace.find("on " + Utf8(bus) + ": a driver vetoed the stop; DI_NEEDREBOOT"),
                  std::string::npos)
            << trace;
        // This holds for the removal too: the request reported success, yet the device runs on
        // untouched until the machine restarts.
        EXPECT_EQ(State(bus), "started") << "until the restart";
        // The handle must not outlive the session that is about to end. Marking it invalid keeps
        // later code from taking the closed value for an open handle.
        CloseHandle(busHandle);
        busHandle = INVALID_HANDLE_VALUE;
        machine->Restart();
        EXPECT_EQ(State(bus), c.AfterRestart);
        // "not present" would also fit a phantom, so the removal case checks that the registration
        // itself is gone. The other two cases still have a device, which is removed before the
        // next round.
        if (c.AfterRestart == "not present")
            EXPECT_EQ(OpenError(bus), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
        else
            EXPECT_TRUE(OneDevice(bus).Remove());
    }
    winsim::SetTraceChannels("");
}

// DIF_REMOVE deletes the device's registration, with or without removal parameters (Windows
// then removes it globally); a phantom loses its registration too.
TEST_F(DeviceStateTest, RemoveUnregistersThePresentDeviceOrThePhantom) {
    // Bound before the children appear, so that the function driver is there to take them when
    // they are plugged in.
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    ASSERT_NO_FATAL_FAILURE(AddChild(2));
    // The IDs are copied while both children are still on the bus; the second one is needed after
    // its child has been unplugged.
    std::u16string present = Child(1)->InstanceId, phantom = Child(2)->InstanceId;
    ASSERT_TRUE(Unplug(busHandle, 2));
    machine->WaitForPnpIdle();
    ASSERT_EQ(State(phantom), "not present");
    // The flag picks both the device and the form of the call: the present child is removed with
    // parameters, the phantom without. The other two pairings are not tried.
    for (bool withParams : {true, false}) {
        const std::u16string &id = withParams ? present : phantom;
        SCOPED_TRACE(Utf8(id));
        EXPECT_TRUE(OneDevice(id).Remove(withParams)) << GetLastError();
        EXPECT_EQ(OpenError(id), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
        EXPECT_EQ(State(id), "not present");
    }
    // The first child had a running driver, which must be told of the removal exactly once.
    EXPECT_EQ(Count(StateChanges(FunctionLog(1)), "REMOVE_DEVICE"), 1u);
}

TEST_F(DeviceStateTest, StateChangesFailWithWindowsErrors) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    std::u16string phantom = Child(1)->InstanceId;
    ASSERT_TRUE(Unplug(busHandle, 1));
    machine->WaitForPnpIdle();
    {
        // A property change needs its parameters; a phantom cannot change state.
        OneDevice device(bus);
        // This has to be the first request on the object, because any Change would leave
        // parameters on the device and the error would not appear.
        EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, device.Handle(), device.Data()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_CLASSINSTALL_PARAMS));
        // The scope has to be one flag; both together are refused before anything is disabled, as
        // the "started" check at the end confirms.
        EXPECT_FALSE(device.Change(DICS_DISABLE, DICS_FLAG_GLOBAL | DICS_FLAG_CONFIGSPECIFIC));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
        EXPECT_FALSE(OneDevice(phantom).Change(DICS_DISABLE, DICS_FLAG_GLOBAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    }
    // Only an elevated administrator changes devices.
    for (winsim::UserKind user :
         {winsim::UserKind::StandardUser, winsim::UserKind::AdministratorUnelevated}) {
        // The device is opened after the switch of user. Opening it and storing parameters still
        // succeed for these users; only the installer call itself is denied.
        winsim::SetProgramUser(user);
        OneDevice device(bus);
        EXPECT_FALSE(device.Change(DICS_DISABLE, DICS_FLAG_GLOBAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(device.Remove());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // The user stays switched until set again, so elevation is restored first. The checks that
    // follow then prove that none of the refused requests changed the bus or the phantom.
    winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
    EXPECT_EQ(State(bus), "started");
    EXPECT_EQ(OpenError(phantom), 0u) << "still registered";
}

} // namespace
} // namespace pnptest
