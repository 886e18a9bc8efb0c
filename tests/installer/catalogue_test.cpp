// The installer's resources as the program reads them: the engine's message catalogue, with
// every message number the engine's commands use and inserts of the kinds they pass, and the
// string table.
#include "engine_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Insert kinds, in order: 's' a text, 'u' an unsigned number, 'l' the machine name that a
// message about this computer gets as an empty text and need not show.
struct Entry {
    DWORD Id;
    const char *Inserts;
};

constexpr Entry kCatalogue[] = {
    // Dispatch and help.
    {60000, "s"},
    {60001, "ss"},
    {60002, "ss"},
    {60100, "ss"},
    {60101, "s"},
    {60102, "ss"},
    // Short and long helps.
    {61501, "s"},
    {61500, "ss"},
    {60201, "s"},
    {60200, "ss"},
    {60601, "s"},
    {60600, "ss"},
    {60411, "s"},
    {60410, "ss"},
    {61401, "s"},
    {61400, "ss"},
    {60501, "s"},
    {60500, "ss"},
    {60401, "s"},
    {60400, "ss"},
    {60407, "s"},
    {60406, "ss"},
    {60415, "s"},
    {60414, "ss"},
    {61001, "s"},
    {61000, "ss"},
    {60301, "s"},
    {60300, "ss"},
    {60801, "s"},
    {60800, "ss"},
    {61201, "s"},
    {61200, "ss"},
    {61301, "s"},
    {61300, "ss"},
    {60413, "s"},
    {60412, "ss"},
    {60701, "s"},
    {60700, "ss"},
    {61601, "s"},
    {61600, "ss"},
    {60417, "s"},
    {60416, "ss"},
    {60409, "s"},
    {60408, "ss"},
    {61101, "s"},
    {61100, "ss"},
    {61105, "s"},
    {61104, "ss"},
    // Install and update.
    {61002, ""},
    {61102, "ss"},
    {61106, ""},
    // Device state commands, rescan and reboot.
    {60502, ""},
    {60503, "u"},
    {60504, "u"},
    {60602, ""},
    {60603, "u"},
    {60604, "u"},
    {60702, ""},
    {60703, "u"},
    {60704, "u"},
    {61202, ""},
    {61203, "u"},
    {61204, "u"},
    {61302, ""},
    {61303, ""},
    {61304, ""},
    {60802, ""},
    // Class lists and report sections.
    {60202, "us"},
    {60203, "ul"},
    {60302, "usss"},
    {60303, "ussl"},
    {60304, "ss"},
    {60305, "sl"},
    {60306, "sss"},
    {60307, "ssl"},
    {60943, "s"},
    {60941, "ss"},
    {60942, ""},
    {60904, "u"},
    {60905, ""},
    {60906, ""},
    {60907, ""},
    {60908, ""},
    {60909, ""},
    {60910, ""},
    {60911, ""},
    {60912, ""},
    {60913, "uss"},
    {60914, "uss"},
    {60915, ""},
    {60916, ""},
    {60917, ""},
    {60918, ""},
    {60919, ""},
    {60920, "u"},
    {60921, "s"},
    {60922, "s"},
    {60923, "s"},
    {60924, "s"},
    {60925, "s"},
    {60926, "s"},
    {60927, "uuuu"},
    {60928, "u"},
    {60929, "u"},
    {60930, ""},
    {60931, ""},
    {60932, ""},
    {60933, ""},
    {60934, ""},
    {60935, ""},
    {60936, ""},
    {60937, ""},
    {60938, ""},
    {60939, ""},
    {60940, ""},
    // Class filter and hardware ID editing.
    {61502, ""},
    {61503, ""},
    {61602, ""},
    {61603, "uu"},
    {61604, "u"},
    {61605, ""},
    // Device listing.
    {60402, "s"},
    {60403, "l"},
    {60404, "us"},
    {60405, "ul"},
};

// Distinct values per position, so a swapped or missing insert shows.
constexpr LPCWSTR kTexts[] = {L"<text1>", L"<text2>", L"<text3>", L"<text4>", L"<text5>"};
constexpr DWORD kNumbers[] = {4000000001u, 7002, 7003, 7004, 7005};

std::vector<DWORD_PTR> InsertsOf(const Entry &e) {
    std::vector<DWORD_PTR> inserts;
    const std::string kinds = e.Inserts;
    for (size_t i = 0; i < kinds.size() && i < std::size(kTexts); ++i)
        inserts.push_back(kinds[i] == 'u'   ? DWORD_PTR(kNumbers[i])
                          : kinds[i] == 's' ? Text(kTexts[i])
                                            : Text(L""));
    return inserts;
}

constexpr WORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr WORD kJapanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);

// The engine names no language; English and Japanese are each asked for by name as well, so a
// message missing from one language cannot hide behind the other.
TEST_F(EngineTest, EveryMessageIsOneLineShowingItsInsertsInEachLanguage) {
    for (WORD language : {WORD(0), kEnglish, kJapanese}) {
        SCOPED_TRACE(testing::Message() << "language 0x" << std::hex << language);
        std::set<std::string> seen;
        for (const Entry &e : kCatalogue) {
            const std::string kinds = e.Inserts;
            ASSERT_LE(kinds.size(), std::size(kTexts));
            const std::string text = Message(e.Id, InsertsOf(e), language);
            ASSERT_FALSE(text.empty()) << e.Id;
            EXPECT_EQ(text.find_first_of("\r\n"), text.size() - 2) << e.Id << ": " << text;
            EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << e.Id;
            for (size_t i = 0; i < kinds.size(); ++i) {
                if (kinds[i] == 's') {
                    EXPECT_NE(text.find(Utf8(kTexts[i])), std::string::npos)
                        << e.Id << ": " << text;
                }
                if (kinds[i] == 'u') {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "%x", kNumbers[i]);
                    EXPECT_TRUE(text.find(std::to_string(kNumbers[i])) != std::string::npos ||
                                text.find(hex) != std::string::npos)
                        << e.Id << ": " << text;
                }
            }
            EXPECT_TRUE(seen.insert(text).second)
                << e.Id << " reads like another message: " << text;
        }
        // The engine's numbers only: nothing else answers.
        EXPECT_EQ(Message(60003, {Text(L"x"), Text(L"y")}, language), "");
    }
}

// The installer is Japanese and so is the simulated PC's user: with no language named, every
// message is its Japanese text, and that text is a translation, not the English one copied.
TEST_F(EngineTest, WithNoLanguageNamedEveryMessageIsTheUsersJapaneseText) {
    for (const Entry &e : kCatalogue) {
        const std::string japanese = Message(e.Id, InsertsOf(e), kJapanese);
        EXPECT_EQ(Message(e.Id, InsertsOf(e)), japanese) << e.Id;
        EXPECT_NE(japanese, Message(e.Id, InsertsOf(e), kEnglish)) << e.Id;
        EXPECT_TRUE(std::any_of(japanese.begin(), japanese.end(),
                                [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            << e.Id << " holds no Japanese: " << japanese;
    }
}

TEST_F(EngineTest, StringTableHoldsTheTitleAndTheStatusTexts) {
    const struct {
        UINT Id;
        const char *Text;
    } strings[] = {
        {57344, "Setup"},         {3000, "Enabled"},   {3001, "Enabled on reboot"},
        {3002, "Enable failed"},  {3003, "Disabled"},  {3004, "Disabled on reboot"},
        {3005, "Disable failed"}, {3006, "Restarted"}, {3007, "Requires reboot"},
        {3008, "Restart failed"}, {3009, "Removed"},   {3010, "Removed on reboot"},
        {3011, "Remove failed"},
    };
    for (const auto &s : strings) {
        // The status texts are read into 80-character buffers.
        WCHAR text[80];
        int n = LoadStringW(GetModuleHandleW(nullptr), s.Id, text, 80);
        EXPECT_EQ(n, static_cast<int>(std::strlen(s.Text))) << s.Id;
        EXPECT_EQ(Utf8(text), s.Text) << s.Id;
    }
}

} // namespace
