// The class library's string class, used in this program as a program uses it.
#include "probe_resource.h"

#include <afx.h>
#include <wide.h>

#include <gtest/gtest.h>

namespace {

// Checks what CString holds after building, formatting, cutting, buffer use and resource loading,
// with U turning the text into UTF-8 for comparison. Lengths and positions count UTF-16 units, not
// bytes of that UTF-8. The last test needs the string IDS_PROMPT in this program's own resources.
std::string U(const CString &s) {
    return Utf8(s.GetString());
}

TEST(CStringTest, BuildsAppendsAndComparesByUnits) {
    CString s(L"ｲﾝｽﾄｰﾙ");
    s += L"処理";
    s += L'は';
    CString t = s + L"、" + CString(L"正常");
    EXPECT_EQ(U(t), "ｲﾝｽﾄｰﾙ処理は、正常");
    // Six half-width units, two for 処理, one for は, one for the comma and two for 正常 make 12;
    // Mid(9) below therefore starts at the comma.
    EXPECT_EQ(t.GetLength(), 12);
    EXPECT_FALSE(t.IsEmpty());
    EXPECT_TRUE(CString().IsEmpty());
    EXPECT_TRUE(CString(L"abc") == L"abc");
    EXPECT_TRUE(CString(L"abc") != CString(L"abd"));
    EXPECT_LT(CString(L"abc").Compare(L"abd"), 0);
    EXPECT_GT(CString(L"abc").Compare(L"ab"), 0);
    EXPECT_EQ(CString(L"Enable").CompareNoCase(L"ENABLE"), 0);
    EXPECT_NE(CString(L"Enable").CompareNoCase(L"Enablex"), 0);
    // Assigning a string its own tail keeps the text.
    t = t.Mid(9);
    EXPECT_EQ(U(t), "、正常");
    // The source lies inside the buffer of s itself, six units in, so the assignment must not lose
    // that text before copying it.
    s = static_cast<LPCWSTR>(s) + 6;
    EXPECT_EQ(U(s), "処理は");
}

TEST(CStringTest, FormatsWithTheWindowsConventionsAndGrowsAsNeeded) {
    CString s;
    s.Format(L"%sは、%s (%d, 0x%08X)", L"インストール処理", L"正常終了しました", 5, 0xBEEFu);
    EXPECT_EQ(U(s), "インストール処理は、正常終了しました (5, 0x0000BEEF)");
    CString word(L'x', 300);
    s.Format(L"[%s]", word.GetString());
    // 300 letters and two brackets, so the closing one is at index 301.
    EXPECT_EQ(s.GetLength(), 302);
    EXPECT_EQ(s[301], L']');
    s.AppendFormat(L"%d", 42);
    EXPECT_EQ(U(s.Right(3)), "]42");
}

TEST(CStringTest, CutsAndSearches) {
    CString s(L"/Enable /Install");
    EXPECT_EQ(U(s.Left(7)), "/Enable");
    EXPECT_EQ(U(s.Mid(8)), "/Install");
    EXPECT_EQ(U(s.Mid(1, 6)), "Enable");
    EXPECT_EQ(U(s.Right(7)), "Install");
    EXPECT_EQ(U(s.Left(100)), "/Enable /Install");
    EXPECT_EQ(U(s.Mid(100)), "");
    EXPECT_EQ(s.Find(L'/'), 0);
    // Starting at 1 passes over the slash at 0 and finds the one after "/Enable ", at 8.
    EXPECT_EQ(s.Find(L'/', 1), 8);
    EXPECT_EQ(s.Find(L"Install"), 9);
    EXPECT_EQ(s.Find(L"Update"), -1);
}

TEST(CStringTest, TakesWhatAWin32CallWritesIntoItsBuffer) {
    CString s(L"old");
    WCHAR *buffer = s.GetBuffer(MAX_PATH);
    DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
    // Without a length, ReleaseBuffer takes the text up to the first null; until then the string's
    // length is not that of the new text.
    s.ReleaseBuffer();
    EXPECT_EQ(s.GetLength(), static_cast<int>(length));
    EXPECT_EQ(U(s), "C:\\");
    // Puts a null over the colon of "C:\", which leaves one unit.
    s.GetBuffer(10)[1] = 0;
    s.ReleaseBuffer();
    EXPECT_EQ(U(s), "C");
    s.GetBuffer(10);
    // A given length wins over the text still in the buffer.
    s.ReleaseBuffer(0);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CStringTest, LoadsTheProgramsStringResources) {
    CString s(L"unchanged");
    EXPECT_TRUE(s.LoadString(IDS_PROMPT));
    EXPECT_EQ(U(s), "リソースの問い");
    // A missing id gives FALSE and leaves the string as it was.
    EXPECT_FALSE(s.LoadString(12345));
    EXPECT_EQ(U(s), "リソースの問い");
    // A resource id in place of a text loads that string.
    CString t(MAKEINTRESOURCEW(IDS_PROMPT));
    EXPECT_EQ(U(t), "リソースの問い");
}

} // namespace
