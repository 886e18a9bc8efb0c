// Security descriptors from SDDL in Windows' binary layout, the tokens of SYSTEM and of the
// program's user kinds, and the access check between them.
#include "executive_fixture.h"
#include "status.h"

#include <kernel/contract/token.h>

#include <string>

namespace {

// Pool tag of the descriptors, used below to count their blocks and to make their allocation fail.
// The characters are reversed because a little-endian machine stores the lowest byte first, so
// memory reads "Se".
constexpr ULONG kSecurityTag = '  eS';

class SecurityTest : public ExecutiveTest {
protected:
    // The chosen user outlasts a single test, and TokenOf changes it as a side effect. Setting it
    // back here gives the next test the elevated administrator that
    // SystemThreadsRunAsSystemAndProgramsAsTheChosenUser expects at its start.
    void TearDown() override {
        winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
        ExecutiveTest::TearDown();
    }
};

// Reads a SID in its binary form back to its string form.
std::string SidText(const SID *sid) {
    uint64_t authority = 0;
    // The authority is six bytes with the highest first, so 0 0 0 0 0 5 becomes 5. It is printed
    // in decimal, which is why a SID written as S-1-0x10-8192 reads back as S-1-16-8192.
    for (UCHAR b : sid->IdentifierAuthority.Value)
        authority = authority << 8 | b;
    std::string text = "S-" + std::to_string(sid->Revision) + "-" + std::to_string(authority);
    // SubAuthority is declared with one element but extends past the struct, so SubAuthorityCount
    // is the real bound.
    for (UCHAR i = 0; i < sid->SubAuthorityCount; ++i)
        text += "-" + std::to_string(sid->SubAuthority[i]);
    return text;
}

// Reads a self-relative descriptor through its offsets and sizes: "control|type mask sid|...".
std::string DescriptorText(const void *descriptor, ULONG length) {
    auto *sd = static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(descriptor);
    char head[32];
    // The control word is printed in hex: c9004 is self-relative (8000), DACL protected (1000) and
    // DACL present (0004). Without the P flag it is c8004.
    snprintf(head, sizeof head, "r%u c%04x", sd->Revision, sd->Control);
    std::string text = head;
    // The offsets are combined with OR, so a single check requires all three to be zero.
    EXPECT_EQ(sd->Owner | sd->Group | sd->Sacl, 0u);
    // Offset zero means that there is no ACL to walk. The present bit then separates a null DACL,
    // shown as "null", from a descriptor without any DACL. An empty DACL has an offset and goes on
    // to the loop, which adds nothing.
    if (sd->Dacl == 0)
        return text + (sd->Control & SE_DACL_PRESENT ? " null" : "");
    auto *acl = reinterpret_cast<const ACL *>(static_cast<const UCHAR *>(descriptor) + sd->Dacl);
    EXPECT_EQ(acl->AclRevision, ACL_REVISION);
    // The DACL must be the last part of the descriptor and end exactly at the reported length.
    EXPECT_EQ(sd->Dacl + acl->AclSize, length);
    auto *at = reinterpret_cast<const UCHAR *>(acl + 1);
    for (USHORT i = 0; i < acl->AceCount; ++i) {
        auto *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(at);
        // SidStart is only the first four bytes of the SID, which is stored in place at the end of
        // the entry.
        auto *sid = reinterpret_cast<const SID *>(&ace->SidStart);
        // Eight bytes for header and mask, eight for the fixed part of the SID and four for each
        // sub-authority: S-1-5-18 gives 20 and S-1-5-32-544 gives 24.
        EXPECT_EQ(ace->Header.AceSize, 8u + 8u + 4u * sid->SubAuthorityCount);
        char entry[48];
        // Type 0 is an allow entry; any other type prints as D. The longest entry expected below
        // takes 38 characters. A longer one would be cut at 47, so the buffer must grow with
        // longer SIDs.
        snprintf(entry, sizeof entry, "|%c %x %s", ace->Header.AceType == 0 ? 'A' : 'D', ace->Mask,
                 SidText(sid).c_str());
        text += entry;
        // Entries vary in length with their SID, so the step is the stored size and not the size
        // of the struct.
        at += ace->Header.AceSize;
    }
    // The entries must fill the ACL exactly, with no gap or slack after the last one.
    EXPECT_EQ(at, reinterpret_cast<const UCHAR *>(acl) + acl->AclSize);
    return text;
}

// Generic rights stay unmapped in the entry: GRGW is 80000000 | 40000000 = c0000000. A file right
// such as FW is stored as its specific bits, 120116. The entries keep the order of the text.
TEST_F(SecurityTest, SddlBecomesASelfRelativeDescriptor) {
    const struct {
        const char16_t *Sddl;
        const char *Expected;
    } cases[] = {
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", "r1 c9004|A 10000000 S-1-5-18|A 10000000 S-1-5-32-544"},
        {u"D:(A;;GRGW;;;WD)(D;;GX;;;BU)", "r1 c8004|A c0000000 S-1-1-0|D 20000000 S-1-5-32-545"},
        {u"D:(A;;GRGWGXGA;;;IU)(A;;GR;;;AU)", "r1 c8004|A f0000000 S-1-5-4|A 80000000 S-1-5-11"},
        {u"D:(A;;0x1F01FF;;;S-1-5-21-1000-1000-1000-1002)",
         "r1 c8004|A 1f01ff S-1-5-21-1000-1000-1000-1002"},
        {u"D:(D;;FW;;;S-1-0x10-8192)", "r1 c8004|D 120116 S-1-16-8192"},
        {u"D:P", "r1 c9004"},
        {u"D:NO_ACCESS_CONTROL", "r1 c8004 null"},
        {u"", "r1 c8000"},
    };
    for (const auto &c : cases) {
        PVOID sd = nullptr;
        ULONG length = 0;
        ASSERT_STATUS(winsim::se::SecurityDescriptorFromSddl(c.Sddl, &sd, &length), STATUS_SUCCESS)
            << c.Expected;
        EXPECT_EQ(DescriptorText(sd, length), c.Expected);
        // One block means that the descriptor is a single allocation and that the free at the end
        // of the previous round released everything.
        EXPECT_EQ(winsim::PoolBlocks(kSecurityTag), 1u);
        ExFreePool(sd);
    }
}

TEST_F(SecurityTest, BadSddlIsRefused) {
    // Rows without a note test limits: 0x1FFFFFFFF needs 33 bits, 4294967296 is one more than a
    // 32-bit sub-authority can hold, the SID ending in 16 has sixteen sub-authorities where
    // fifteen is the maximum, and S-2 has an unknown revision.
    const char16_t *bad[] = {
        u"D:P(A;;GR|GW;;;WD)",  // rights are concatenated, never joined by '|'
        u"O:BAD:P(A;;GA;;;SY)", // owner not supported
        u"S:(AU;SA;GA;;;WD)",   // no audit
        u"D:AI(A;;GA;;;SY)",    // only P
        u"D:P(X;;GA;;;SY)",     // unknown entry type
        u"D:P(A;;GA;;;XX)",     // unknown trustee
        u"D:P(A;;;;;SY)",       // no rights
        u"D:P(A;;G;;;SY)",      // half a right
        u"D:P(A;;0x;;;SY)",     // empty mask
        u"D:P(A;;0x1FFFFFFFF;;;SY)",
        u"D:P(A;CI;GA;;;SY)",   // inheritance does not apply to devices
        u"D:P(A;;GA;;;SY",      // unclosed
        u"D:P(A;;GA;;SY)",      // a field short
        u"D:P(A;;GA;;;SY)x",    // trailing text
        u"D:P(A;;GA;;;S-1-5-)", // empty relative identifier
        u"D:P(A;;GA;;;S-2-5-18)",
        u"D:P(A;;GA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)",
        u"D:P(A;;GA;;;S-1-5-4294967296)",
    };
    for (const char16_t *sddl : bad) {
        // A marker that is neither null nor a real address, so the check below proves that a
        // refused string leaves the output pointer untouched.
        PVOID sd = reinterpret_cast<PVOID>(1);
        EXPECT_STATUS(winsim::se::SecurityDescriptorFromSddl(sddl, &sd, nullptr),
                      STATUS_INVALID_PARAMETER);
        EXPECT_EQ(sd, reinterpret_cast<PVOID>(1));
    }
    EXPECT_STATUS(winsim::se::SecurityDescriptorFromSddl(nullptr, nullptr, nullptr),
                  STATUS_INVALID_PARAMETER);
    // The string that follows is valid, so its failure can only come from the pool. The filter on
    // the tag keeps other allocations out of it.
    winsim::FailPoolAllocations(1, kSecurityTag);
    PVOID sd = nullptr;
    EXPECT_STATUS(winsim::se::SecurityDescriptorFromSddl(u"D:P(A;;GA;;;SY)", &sd, nullptr),
                  STATUS_INSUFFICIENT_RESOURCES);
}

// The order must match the array in Name, which is indexed by these values.
enum class Who { System, Elevated, Unelevated, Standard };

// For every caller but System this switches the program's user and leaves it switched, so a token
// must be used before the next call changes the user again. TearDown puts the default back.
const winsim::se::Token *TokenOf(Who who) {
    switch (who) {
        case Who::System:
            return winsim::se::SystemToken();
        case Who::Elevated:
            winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
            break;
        case Who::Unelevated:
            winsim::SetProgramUser(winsim::UserKind::AdministratorUnelevated);
            break;
        case Who::Standard:
            winsim::SetProgramUser(winsim::UserKind::StandardUser);
            break;
    }
    return winsim::se::CurrentToken();
}

const char *Name(Who who) {
    const char *names[] = {"SYSTEM", "elevated administrator", "unelevated administrator",
                           "standard user"};
    return names[static_cast<int>(who)];
}

// One access check and its outcome. Desired may hold generic bits, while Granted holds the
// specific bits they map to, or 0 when access is refused.
struct Check {
    const char16_t *Sddl; // null: no descriptor at all
    Who Caller;
    ACCESS_MASK Desired;
    NTSTATUS Status;
    ACCESS_MASK Granted;
};

// Returns void because ASSERT_STATUS leaves the function on failure. That ends this helper and
// skips its remaining rows, but not the calling test.
void ExpectChecks(const Check *checks, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Check &c = checks[i];
        PVOID sd = nullptr;
        if (c.Sddl) {
            ASSERT_STATUS(winsim::se::SecurityDescriptorFromSddl(c.Sddl, &sd, nullptr),
                          STATUS_SUCCESS);
        }
        // A value that no row expects, so a refused row passes only if AccessCheck itself writes
        // 0.
        ACCESS_MASK granted = 0xDEAD;
        EXPECT_EQ(winsim::se::AccessCheck(sd, TokenOf(c.Caller), c.Desired,
                                          winsim::se::kFileGenericMapping, &granted),
                  c.Status)
            << "case " << i << ": " << Name(c.Caller);
        EXPECT_EQ(granted, c.Granted) << "case " << i << ": " << Name(c.Caller);
        if (sd)
            ExFreePool(sd);
    }
}

// The same rights in two forms: as a caller asks for them, and as they come back after the file
// mapping.
constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr ACCESS_MASK kFileReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;

TEST_F(SecurityTest, DeviceSecurityAdmitsSystemAndElevatedAdministratorsOnly) {
    // The last row asks for very little and is still refused: with no entry for the standard user,
    // even weak rights are not granted.
    const Check checks[] = {
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", Who::System, kReadWrite, STATUS_SUCCESS, kFileReadWrite},
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", Who::Elevated, kReadWrite, STATUS_SUCCESS, kFileReadWrite},
        // Administrators is in the unelevated token for deny only.
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", Who::Unelevated, kReadWrite, STATUS_ACCESS_DENIED, 0},
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", Who::Standard, kReadWrite, STATUS_ACCESS_DENIED, 0},
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", Who::Standard, SYNCHRONIZE | FILE_READ_ATTRIBUTES,
         STATUS_ACCESS_DENIED, 0},
    };
    ExpectChecks(checks, std::size(checks));
}

TEST_F(SecurityTest, AccessCheckFollowsTheEntries) {
    // 0x2 is FILE_WRITE_DATA. Generic read maps to 0x120089, which lacks that bit, so the deny
    // entry does not touch it; generic write maps to 0x120116, which contains it. The bits shared
    // by read and write are 0x120000, which is why denying GW also stops a read.
    const Check checks[] = {
        // A deny entry before the allow entries blocks the bits it names, for every member.
        {u"D:(D;;0x2;;;BU)(A;;GA;;;WD)", Who::Standard, GENERIC_READ, STATUS_SUCCESS,
         FILE_GENERIC_READ},
        {u"D:(D;;0x2;;;BU)(A;;GA;;;WD)", Who::Standard, GENERIC_WRITE, STATUS_ACCESS_DENIED, 0},
        {u"D:(D;;0x2;;;BU)(A;;GA;;;WD)", Who::Elevated, FILE_WRITE_DATA, STATUS_ACCESS_DENIED, 0},
        {u"D:(D;;0x2;;;BU)(A;;GA;;;WD)", Who::System, GENERIC_WRITE, STATUS_SUCCESS,
         FILE_GENERIC_WRITE},
        // Denying generic write denies a read too: both carry SYNCHRONIZE and READ_CONTROL.
        {u"D:(D;;GW;;;BU)(A;;GA;;;WD)", Who::Standard, GENERIC_READ, STATUS_ACCESS_DENIED, 0},
        // A deny-only group meets deny entries.
        {u"D:(D;;GA;;;BA)(A;;GA;;;WD)", Who::Unelevated, GENERIC_READ, STATUS_ACCESS_DENIED, 0},
        {u"D:(D;;GA;;;BA)(A;;GA;;;WD)", Who::Standard, GENERIC_READ, STATUS_SUCCESS,
         FILE_GENERIC_READ},
        // Bits granted before a deny entry stay granted (entries are not reordered).
        {u"D:(A;;GA;;;WD)(D;;GA;;;BU)", Who::Standard, GENERIC_READ, STATUS_SUCCESS,
         FILE_GENERIC_READ},
        // Rights add up over several entries; one missing bit refuses.
        {u"D:(A;;0x1;;;IU)(A;;0x100000;;;AU)", Who::Standard, FILE_READ_DATA | SYNCHRONIZE,
         STATUS_SUCCESS, FILE_READ_DATA | SYNCHRONIZE},
        {u"D:(A;;0x1;;;IU)(A;;0x100000;;;AU)", Who::Standard, FILE_READ_DATA | FILE_WRITE_DATA,
         STATUS_ACCESS_DENIED, 0},
        // SYSTEM is not an interactive logon.
        {u"D:(A;;GR;;;IU)", Who::System, GENERIC_READ, STATUS_ACCESS_DENIED, 0},
        // The user's own SID.
        {u"D:(A;;GA;;;S-1-5-21-1000-1000-1000-1002)", Who::Standard, GENERIC_ALL, STATUS_SUCCESS,
         FILE_ALL_ACCESS},
        {u"D:(A;;GA;;;S-1-5-21-1000-1000-1000-1002)", Who::Elevated, GENERIC_READ,
         STATUS_ACCESS_DENIED, 0},
        // Nothing asked, nothing granted.
        {u"D:(A;;GA;;;WD)", Who::Standard, 0, STATUS_ACCESS_DENIED, 0},
    };
    ExpectChecks(checks, std::size(checks));
}

TEST_F(SecurityTest, MaximumAllowedGrantsWhatTheEntriesAllow) {
    // Here the result is what the entries leave over: 0x1F01FF without the denied 0x2 is 0x1F01FD.
    // Rights named next to MAXIMUM_ALLOWED must still be granted in full, so adding GENERIC_WRITE
    // to a read-only DACL refuses the whole request. Ending up with no rights at all is a refusal
    // too, not a success with 0.
    const Check checks[] = {
        {u"D:(A;;GR;;;WD)(A;;GA;;;BA)", Who::Standard, MAXIMUM_ALLOWED, STATUS_SUCCESS,
         FILE_GENERIC_READ},
        {u"D:(A;;GR;;;WD)(A;;GA;;;BA)", Who::Elevated, MAXIMUM_ALLOWED, STATUS_SUCCESS,
         FILE_ALL_ACCESS},
        {u"D:(D;;0x2;;;BU)(A;;GA;;;WD)", Who::Standard, MAXIMUM_ALLOWED, STATUS_SUCCESS,
         FILE_ALL_ACCESS & ~FILE_WRITE_DATA},
        {u"D:(A;;GR;;;WD)", Who::Standard, MAXIMUM_ALLOWED | GENERIC_WRITE, STATUS_ACCESS_DENIED,
         0},
        {u"D:(A;;GR;;;WD)", Who::Standard, MAXIMUM_ALLOWED | FILE_READ_DATA, STATUS_SUCCESS,
         FILE_GENERIC_READ},
        {u"D:(A;;GA;;;SY)", Who::Standard, MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED, 0},
    };
    ExpectChecks(checks, std::size(checks));
}

TEST_F(SecurityTest, NullDaclGrantsAllAndEmptyDaclNothing) {
    // No descriptor and a null DACL both grant what is asked, with generic rights mapped as usual.
    // D:P is a DACL that is present but has no entries, so it refuses even SYSTEM.
    const Check checks[] = {
        {nullptr, Who::Standard, GENERIC_READ, STATUS_SUCCESS, FILE_GENERIC_READ},
        {u"", Who::Standard, MAXIMUM_ALLOWED, STATUS_SUCCESS, FILE_ALL_ACCESS},
        {u"D:NO_ACCESS_CONTROL", Who::Standard, kReadWrite, STATUS_SUCCESS, kFileReadWrite},
        {u"D:P", Who::System, GENERIC_READ, STATUS_ACCESS_DENIED, 0},
        {u"D:P", Who::Elevated, MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED, 0},
    };
    ExpectChecks(checks, std::size(checks));
}

// Runs on the new system thread. The context is the address of the test's local pointer, which
// must stay alive until the thread has ended.
VOID RecordToken(PVOID context) {
    *static_cast<const winsim::se::Token **>(context) = winsim::se::CurrentToken();
}

TEST_F(SecurityTest, SystemThreadsRunAsSystemAndProgramsAsTheChosenUser) {
    EXPECT_EQ(winsim::ProgramUser(), winsim::UserKind::AdministratorElevated);
    // Chosen before the thread is created, so a thread that took over the program's user would
    // show up as the standard user.
    winsim::SetProgramUser(winsim::UserKind::StandardUser);
    EXPECT_EQ(winsim::ProgramUser(), winsim::UserKind::StandardUser);

    const winsim::se::Token *seen = nullptr;
    HANDLE handle;
    ASSERT_STATUS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       RecordToken, &seen),
                  STATUS_SUCCESS);
    PVOID thread;
    // KeWaitForSingleObject takes an object and not a handle. The reference keeps the thread
    // object alive once the handle is closed, and is given back after the wait.
    ASSERT_STATUS(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    ZwClose(handle);
    // Without a time-out this waits until the thread ends. Only then is seen sure to be written.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    // Compares addresses, so the thread must use the very token that SystemToken returns and not
    // an equal copy.
    EXPECT_EQ(seen, winsim::se::SystemToken());
    EXPECT_EQ(SidText(winsim::se::AsSid(seen->User)), "S-1-5-18");

    const winsim::se::Token *program = winsim::se::CurrentToken();
    EXPECT_NE(program, seen);
    EXPECT_EQ(SidText(winsim::se::AsSid(program->User)), "S-1-5-21-1000-1000-1000-1002");
    EXPECT_EQ(program->IntegrityRid, ULONG(SECURITY_MANDATORY_MEDIUM_RID));
}

// Every interactive user holds the shutdown privilege disabled until a program enables it.
TEST_F(SecurityTest, ProgramTokensHoldShutdownDisabled) {
    // TokenOf switches the user in each round, so everything about one token is checked before the
    // next is fetched.
    for (Who who : {Who::Elevated, Who::Unelevated, Who::Standard}) {
        const winsim::se::Token *token = TokenOf(who);
        int found = 0;
        for (const LUID_AND_ATTRIBUTES &p : token->Privileges) {
            if (p.Luid.LowPart == SE_SHUTDOWN_PRIVILEGE) {
                ++found;
                EXPECT_EQ(p.Attributes & SE_PRIVILEGE_ENABLED, 0u) << Name(who);
            }
        }
        // Exactly one entry: zero would mean that the privilege is missing, two that it is listed
        // twice.
        EXPECT_EQ(found, 1) << Name(who);
        EXPECT_EQ(token->Elevated, who == Who::Elevated) << Name(who);
    }
}

TEST_F(SecurityTest, MalformedAclStopsTheMachine) {
    PVOID sd = nullptr;
    ASSERT_STATUS(winsim::se::SecurityDescriptorFromSddl(u"D:(A;;GA;;;BU)", &sd, nullptr),
                  STATUS_SUCCESS);
    // Dacl is an offset in bytes from the start of the descriptor, so it is added to a byte
    // pointer.
    auto *acl = reinterpret_cast<ACL *>(static_cast<UCHAR *>(sd) +
                                        static_cast<SECURITY_DESCRIPTOR_RELATIVE *>(sd)->Dacl);
    // The first entry follows the ACL header. Its true size is 24 bytes, 8 + 8 + 4 * 2, in an ACL
    // of 32, so 200 reaches far beyond the end.
    reinterpret_cast<ACE_HEADER *>(acl + 1)->AceSize = 200;
    ACCESS_MASK granted;
    // The death test runs the check in a child process. The test itself goes on and still has to
    // free its descriptor.
    EXPECT_DEATH(winsim::se::AccessCheck(sd, winsim::se::SystemToken(), GENERIC_READ,
                                         winsim::se::kFileGenericMapping, &granted),
                 "DRIVER_VERIFIER_DETECTED_VIOLATION.*overrun");
    ExFreePool(sd);
}

} // namespace
