// The service control manager's calls for kernel driver services, as a program (an installer)
// makes them; the service's key is read back through the registry calls.
#include "wide.h"

#include <gtest/gtest.h>
#include <machine/machine.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Relative to HKEY_LOCAL_MACHINE. The last part must stay equal to the service name in
// CreateRegSvc, or KeyValue answers "(no key)" and KeyExists is false throughout.
constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\RegSvc";

class ServicesTest : public testing::Test {
protected:
    winsim::Machine machine;

    // Returns the new service's handle, which the caller closes, or null with the reason in
    // GetLastError. The dependency list is two strings, each with its NUL, and the literal's own
    // terminator ends the list; the plus sign marks Group1 as a load order group and not a
    // service.
    SC_HANDLE CreateRegSvc(SC_HANDLE manager, DWORD access = SERVICE_ALL_ACCESS) {
        return CreateServiceW(manager, L"RegSvc", L"Reg Service", access, SERVICE_KERNEL_DRIVER,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              L"C:\\Windows\\System32\\drivers\\regsvc.sys", L"Extended Base",
                              nullptr, L"Dep1\0+Group1\0", nullptr, nullptr);
    }
};

// A value of the service's key, as bytes.
std::string KeyValue(const wchar_t *name, DWORD *type) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "(no key)";
    // The longest value read here is ImagePath, 39 characters and a NUL, so 80 bytes. A value over
    // 512 bytes would come back as an error text instead of its data.
    BYTE data[512];
    DWORD size = sizeof data;
    LONG error = RegQueryValueExW(key, name, nullptr, type, data, &size);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The size set by the query cuts the string, so terminators and inner NULs are part of the
    // result. Failures become readable text that matches no expected bytes, and a failed
    // comparison then shows the error number.
    return error == ERROR_SUCCESS ? std::string(reinterpret_cast<char *>(data), size)
                                  : "(error " + std::to_string(error) + ")";
}

// The UTF-16 bytes of the text with its terminator, as the registry stores a string. The length is
// taken from the UTF-8 form, which equals the number of wide characters only for ASCII text: "Reg
// Service" has 11, so 24 bytes.
std::string Bytes(const wchar_t *text) {
    return std::string(reinterpret_cast<const char *>(text), (Utf8(text).size() + 1) * 2);
}

std::string Dword(DWORD value) {
    return std::string(reinterpret_cast<const char *>(&value), 4);
}

bool KeyExists() {
    HKEY key;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key);
    if (error == ERROR_SUCCESS)
        RegCloseKey(key);
    return error == ERROR_SUCCESS;
}

TEST_F(ServicesTest, WindowsWritesADriverServiceKeyAndReturnsItsConfigurationInTheCallersBuffer) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateRegSvc(manager);
    ASSERT_NE(service, nullptr) << GetLastError();

    // The dependency list is split over two values: plain names go to DependOnService, and names
    // with a plus go to DependOnGroup without it. "Dep1" is 4 characters, its NUL and the list's
    // NUL, so 12 bytes; "Group1" makes 16. The lengths are given because the data holds NULs, and
    // the digit 1 is written \x31 because \01 would be read as one octal escape.
    struct Case {
        const wchar_t *name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {L"Type", REG_DWORD, Dword(SERVICE_KERNEL_DRIVER)},
        {L"Start", REG_DWORD, Dword(SERVICE_DEMAND_START)},
        {L"ErrorControl", REG_DWORD, Dword(SERVICE_ERROR_NORMAL)},
        // A path below the system root is kept relative to \SystemRoot, as the loader reads it.
        {L"ImagePath", REG_EXPAND_SZ, Bytes(L"\\SystemRoot\\System32\\drivers\\regsvc.sys")},
        {L"DisplayName", REG_SZ, Bytes(L"Reg Service")},
        {L"Group", REG_SZ, Bytes(L"Extended Base")},
        {L"DependOnService", REG_MULTI_SZ, std::string("D\0e\0p\0\x31\0\0\0\0\0", 12)},
        {L"DependOnGroup", REG_MULTI_SZ, std::string("G\0r\0o\0u\0p\0\x31\0\0\0\0\0", 16)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.name));
        DWORD type = 0;
        EXPECT_EQ(KeyValue(c.name, &type), c.bytes);
        EXPECT_EQ(type, c.type);
    }

    // Too small a buffer: ERROR_INSUFFICIENT_BUFFER and the size the record and strings need.
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(needed, DWORD(sizeof(QUERY_SERVICE_CONFIGW)));
    // The string pointers in config point into this vector, so it must not be resized or destroyed
    // while they are read.
    std::vector<BYTE> buffer(needed);
    auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buffer.data());
    DWORD again = 0;
    EXPECT_FALSE(QueryServiceConfigW(service, config, needed - 1, &again));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(again, needed);
    ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &again));
    EXPECT_EQ(config->dwServiceType, DWORD(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(config->dwStartType, DWORD(SERVICE_DEMAND_START));
    EXPECT_EQ(config->dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(Utf8(config->lpBinaryPathName), "\\SystemRoot\\System32\\drivers\\regsvc.sys");
    EXPECT_EQ(Utf8(config->lpLoadOrderGroup), "Extended Base");
    EXPECT_EQ(Utf8(config->lpDependencies), "Dep1");
    // "Dep1" takes places 0 to 3 and its NUL place 4, so the second string starts at 5. Its 7
    // characters end at 11, its NUL is at 12, and the NUL that ends the list is at 13. Unlike in
    // the registry, the list is whole here and keeps the plus.
    EXPECT_EQ(Utf8(config->lpDependencies + 5), "+Group1");
    EXPECT_EQ(config->lpDependencies[13], 0);
    EXPECT_EQ(Utf8(config->lpDisplayName), "Reg Service");
    for (LPWSTR s : {config->lpBinaryPathName, config->lpDisplayName, config->lpServiceStartName})
        EXPECT_TRUE(reinterpret_cast<BYTE *>(s) > buffer.data() &&
                    reinterpret_cast<BYTE *>(s) < buffer.data() + needed);

    // A change touches only what it names.
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                     SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, L"Renamed"));
    // The old buffer is large enough because "Renamed" is shorter than "Reg Service" and the other
    // strings have not changed. The call overwrites the record, so the string pointers are read
    // from it again.
    ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &again));
    EXPECT_EQ(config->dwStartType, DWORD(SERVICE_DISABLED));
    EXPECT_EQ(config->dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(Utf8(config->lpDisplayName), "Renamed");
    EXPECT_EQ(Utf8(config->lpBinaryPathName), "\\SystemRoot\\System32\\drivers\\regsvc.sys");
    EXPECT_FALSE(ChangeServiceConfigW(service, 0x1000, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // The name is taken; a name no service has is not there; names compare without case.
    EXPECT_EQ(CreateRegSvc(manager), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_EXISTS));
    EXPECT_EQ(OpenServiceW(manager, L"NoSuchService", SERVICE_QUERY_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    SC_HANDLE other = OpenServiceW(manager, L"REGSVC", SERVICE_QUERY_CONFIG);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(CloseServiceHandle(other));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
}

// The service is made first, under the user the machine starts with, and stays after its handles
// close since nobody deleted it. The later rounds then test access to an existing service.
TEST_F(ServicesTest, WindowsLetsOnlyAnElevatedAdministratorCreateChangeOrDeleteServices) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE created = CreateRegSvc(manager);
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(CloseServiceHandle(created));
    EXPECT_TRUE(CloseServiceHandle(manager));
    for (winsim::UserKind user :
         {winsim::UserKind::StandardUser, winsim::UserKind::AdministratorUnelevated}) {
        SCOPED_TRACE(int(user));
        machine.SetUser(user);
        EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(manager, nullptr);
        // A connection without the create right cannot create.
        EXPECT_EQ(CreateServiceW(manager, L"Other", nullptr, SERVICE_ALL_ACCESS,
                                 SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 L"C:\\Windows\\System32\\drivers\\other.sys", nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        // SERVICE_ALL_ACCESS includes the other two rights, so a request is refused whole when one
        // of its rights is not allowed.
        for (DWORD rights :
             {DWORD(SERVICE_CHANGE_CONFIG), DWORD(DELETE), DWORD(SERVICE_ALL_ACCESS)}) {
            EXPECT_EQ(OpenServiceW(manager, L"RegSvc", rights), nullptr);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        }
        SC_HANDLE service = OpenServiceW(manager, L"RegSvc", SERVICE_QUERY_CONFIG);
        ASSERT_NE(service, nullptr);
        DWORD needed = 0;
        // The size error is the proof of access here: without the query right the call would fail
        // with ERROR_ACCESS_DENIED.
        EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_TRUE(CloseServiceHandle(service));
        EXPECT_TRUE(CloseServiceHandle(manager));
    }
    // A handle is checked for the right each call needs, whoever holds it.
    machine.SetUser(winsim::UserKind::AdministratorElevated);
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    // An elevated administrator could get all rights, but the handle carries only the one asked
    // for here, so the change and the delete below are both refused.
    SC_HANDLE service = OpenServiceW(manager, L"RegSvc", SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                      SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // A manager handle is no service handle, and the other way round.
    EXPECT_FALSE(DeleteService(manager));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenServiceW(service, L"RegSvc", SERVICE_QUERY_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_FALSE(CloseServiceHandle(manager));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Deleting only marks the service; its key and its name are released when the last open handle
// closes. Two handles are held so that the state between can be observed.
TEST_F(ServicesTest, WindowsDeletesAMarkedServiceWhenItsLastHandleCloses) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE first = CreateRegSvc(manager);
    ASSERT_NE(first, nullptr);
    SC_HANDLE second = OpenServiceW(manager, L"RegSvc", SERVICE_ALL_ACCESS);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(DeleteService(first));
    // The mark belongs to the service and not to the handle, so it is seen through the second
    // handle as well.
    EXPECT_FALSE(DeleteService(second));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    // The name is still taken, but the error differs from ERROR_SERVICE_EXISTS, which a create
    // gets while the service is unmarked.
    EXPECT_EQ(CreateRegSvc(manager), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    // This handle was opened with all rights, so the refusal comes from the mark and not from
    // access.
    EXPECT_FALSE(ChangeServiceConfigW(second, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                      SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_TRUE(CloseServiceHandle(first));
    EXPECT_TRUE(KeyExists()); // a handle is still open
    EXPECT_TRUE(CloseServiceHandle(second));
    EXPECT_FALSE(KeyExists());
    EXPECT_EQ(OpenServiceW(manager, L"RegSvc", SERVICE_QUERY_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    // The name is free again.
    SC_HANDLE again = CreateRegSvc(manager);
    EXPECT_NE(again, nullptr);
    EXPECT_TRUE(CloseServiceHandle(again));
    EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST_F(ServicesTest, WindowsCannotReachANamedMachineWithoutANetworkAndRefusesUnknownDatabases) {
    EXPECT_EQ(OpenSCManagerW(L"\\\\OtherPc", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(OpenSCManagerW(nullptr, L"Bogus", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    // This is a database name Windows knows, so the answer is that the database does not exist,
    // while an unknown name like Bogus is invalid as a name.
    EXPECT_EQ(OpenSCManagerW(nullptr, SERVICES_FAILED_DATABASEW, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DATABASE_DOES_NOT_EXIST));
    SC_HANDLE local = OpenSCManagerW(L"", nullptr, SC_MANAGER_CONNECT);
    EXPECT_NE(local, nullptr);
    EXPECT_TRUE(CloseServiceHandle(local));
}

} // namespace
