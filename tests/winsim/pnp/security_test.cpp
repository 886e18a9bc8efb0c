// A device's Security and Exclusive properties, applied to its PDO as Windows applies them: the
// security descriptor decides who may open the stack, exclusivity allows one open at a time.
#include "pnp_fixture.h"

namespace pnptest {
namespace {

// The P blocks inherited entries, and the two entries give full access to Local System (SY) and
// the built-in Administrators (BA). Whoever matches neither is refused, which covers an
// administrator whose token is not elevated.
const std::u16string kAdminsOnly = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

struct OpenCase {
    const char *Name;
    winsim::DeviceProperties Properties;
    winsim::UserKind User;
    // When false, the test ends at the refused first open and SecondOpens is not looked at.
    bool Opens;
    bool SecondOpens; // while the first handle is open
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the record's
// raw bytes.
void PrintTo(const OpenCase &c, std::ostream *os) {
    *os << c.Name;
}

class DeviceSecurityTest : public PnpTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(DeviceSecurityTest, DecidesWhoOpensTheBus) {
    const OpenCase &c = GetParam();
    // Added directly and not through StartBus, which leaves busHandle open: on an exclusive device
    // that handle would already be the one open allowed.
    bus = machine->AddRootDevice(kBusHardwareId, u"TestBus", c.Properties);
    machine->WaitForPnpIdle();
    std::vector<std::u16string> paths = InterfacePaths(GUID_DEVINTERFACE_TESTBUS);
    ASSERT_EQ(paths.size(), 1u);

    // Switched after the device is up and its path is known, so the user affects just the opens
    // below.
    machine->SetUser(c.User);
    HANDLE first = Open(paths[0]);
    if (!c.Opens) {
        EXPECT_EQ(first, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        return;
    }
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE second = Open(paths[0]);
    // Exclusivity refuses with the same error as the descriptor, so the successful first open is
    // what tells the two causes apart.
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.SecondOpens);
    if (second == INVALID_HANDLE_VALUE)
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    else
        CloseHandle(second);
    CloseHandle(first);
    // An exclusive device opens again once its handle is closed.
    HANDLE again = Open(paths[0]);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    if (again != INVALID_HANDLE_VALUE)
        CloseHandle(again);
}

// An empty optional leaves the property unset, which differs from an explicit false:
// "Unrestricted" and "NotExclusive" cover one each.
winsim::DeviceProperties Properties(std::optional<std::u16string> security,
                                    std::optional<bool> exclusive) {
    winsim::DeviceProperties properties;
    properties.Security = security;
    properties.Exclusive = exclusive;
    return properties;
}

using winsim::UserKind;

// In "SecuredAndExclusive" the elevated administrator passes the descriptor, the second open fails
// while the first handle lives, and the third succeeds after the close.
INSTANTIATE_TEST_SUITE_P(
    , DeviceSecurityTest,
    testing::Values(
        OpenCase{"Unrestricted", Properties({}, {}), UserKind::AdministratorElevated, true, true},
        OpenCase{"SecuredElevatedAdministrator", Properties(kAdminsOnly, {}),
                 UserKind::AdministratorElevated, true, true},
        OpenCase{"SecuredUnelevatedAdministrator", Properties(kAdminsOnly, {}),
                 UserKind::AdministratorUnelevated, false, false},
        OpenCase{"SecuredStandardUser", Properties(kAdminsOnly, {}), UserKind::StandardUser, false,
                 false},
        OpenCase{"Exclusive", Properties({}, true), UserKind::AdministratorElevated, true, false},
        OpenCase{"NotExclusive", Properties({}, false), UserKind::AdministratorElevated, true,
                 true},
        OpenCase{"SecuredAndExclusive", Properties(kAdminsOnly, true),
                 UserKind::AdministratorElevated, true, false}),
    [](const testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.Name); });

} // namespace
} // namespace pnptest
