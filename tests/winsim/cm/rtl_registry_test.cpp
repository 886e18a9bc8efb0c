// The runtime library's registry helpers: a value written relative to each well-known place (or
// a key handle) lands in the key the place names, and the helpers' failures.
#include "cm_fixture.h"

namespace cmtest {
namespace {

TEST_F(RegistryTest, WindowsWritesRegistryValuesRelativeToEachWellKnownPlace) {
    Key module;
    ASSERT_STATUS(CreateKey(module, kServices + u"\\CmRtl"), STATUS_SUCCESS);
    const std::u16string control = kMachine + u"\\System\\CurrentControlSet\\Control";
    const struct {
        ULONG RelativeTo;
        PCWSTR Path;
        std::u16string Key; // the full name the value must land in
    } cases[] = {
        {RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CmRtl",
         kServices + u"\\CmRtl"},
        {RTL_REGISTRY_SERVICES, L"CmRtl", kServices + u"\\CmRtl"},
        // The last key of the path is created when missing.
        {RTL_REGISTRY_SERVICES, L"cmrtl\\Parameters", kServices + u"\\CmRtl\\Parameters"},
        {RTL_REGISTRY_CONTROL, L"CmRtl", control + u"\\CmRtl"},
        {RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", kSerialComm},
        {RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, L"CmRtl", kServices + u"\\CmRtl"},
        {RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(module.Get()), kServices + u"\\CmRtl"},
    };
    ULONG number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("relative to 0x" + std::to_string(c.RelativeTo) + ", " + Utf8(c.Key));
        ULONG written = ++number;
        ASSERT_STATUS(RtlWriteRegistryValue(c.RelativeTo, c.Path, L"Written", REG_DWORD, &written,
                                            sizeof written),
                      STATUS_SUCCESS);
        Key key;
        ASSERT_STATUS(OpenKey(key, c.Key), STATUS_SUCCESS);
        EXPECT_EQ(ReadDword(key.Get(), u"Written"), written);
        EXPECT_STATUS(RtlCheckRegistryKey(c.RelativeTo, const_cast<PWSTR>(c.Path)), STATUS_SUCCESS);
        EXPECT_STATUS(RtlDeleteRegistryValue(c.RelativeTo, c.Path, L"Written"), STATUS_SUCCESS);
        NTSTATUS status;
        EXPECT_FALSE(ReadValue(key.Get(), u"Written", &status));
        EXPECT_STATUS(status, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // The helpers closed every key they opened, and left the caller's handle open.
    EXPECT_STATUS(ZwFlushKey(module.Get()), STATUS_SUCCESS);
}

TEST_F(RegistryTest, WindowsRegistryHelpersFailAsTheKeyServicesDo) {
    ULONG value = 1;
    EXPECT_STATUS(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"CmMissing\\Parameters", L"V",
                                        REG_DWORD, &value, sizeof value),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    // A key created below the volatile device map must be volatile; the helper's is not.
    EXPECT_STATUS(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"CmPorts", L"V", REG_DWORD, &value,
                                        sizeof value),
                  STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_STATUS(RtlWriteRegistryValue(RTL_REGISTRY_MAXIMUM, L"CmRtl", L"V", REG_DWORD, &value,
                                        sizeof value),
                  STATUS_INVALID_PARAMETER);
    WCHAR missing[] = L"CmMissing";
    EXPECT_STATUS(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, missing),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_STATUS(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, L"CmMissing", L"V"),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_STATUS(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", L"NoValue"),
                  STATUS_OBJECT_NAME_NOT_FOUND);

    WCHAR created[] = L"CmCreated";
    EXPECT_STATUS(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, created), STATUS_SUCCESS);
    EXPECT_STATUS(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, created), STATUS_SUCCESS);
}

} // namespace
} // namespace cmtest
