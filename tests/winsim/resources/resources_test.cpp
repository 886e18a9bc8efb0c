// The program's own resources, converted from test.rc and test.mc at build time and read back
// through the Win32 calls a program uses: strings, dialog, menu, icon, version block, manifest,
// and messages formatted with FormatMessageW.
#define UNICODE
#include <windows.h>

#include <winsim/modules.h>

#include <gtest/gtest.h>

#include "resource.h"
#include "test.h" // the message ids, generated from test.mc
#include "wide.h"

#include <cstdarg>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// UTF-16 units of a UTF-8 text (no character here lies beyond the first plane).
int Units(const std::string &utf8) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so a character counts once
    // however many bytes it takes: "設定" is 6 bytes and gives 2.
    int n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Copies a resource out of the module. An absent resource gives an empty vector, which is why
// callers check for emptiness or size before they read fields.
std::vector<unsigned char> Bytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
    HRSRC info = FindResourceW(module, name, type);
    if (info == nullptr)
        return {};
    const auto *data = static_cast<const unsigned char *>(LockResource(LoadResource(module, info)));
    return {data, data + SizeofResource(module, info)};
}

// A file that cannot be opened also gives an empty vector, so a caller needs a check of its own,
// such as the size test on the icon.
std::vector<unsigned char> FileBytes(const char *name) {
    std::ifstream in(std::string(RESOURCE_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a resource's little-endian layout as the calls that consume it would.
class Reader {
public:
    // Keeps a reference, not a copy: the vector must outlive the reader and must not change while
    // it is read.
    explicit Reader(const std::vector<unsigned char> &data) : d_(data) {}

    uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
    uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
    // Stops at the NUL and consumes it. Data that ends too early stops the loop too, as a failed
    // read returns 0.
    std::string Text() {
        std::u16string s;
        while (char16_t c = U16())
            s += c;
        return Utf8(s);
    }
    // A name that is either an ordinal (0xFFFF, n) shown as "#n", or a string.
    std::string TextOrOrdinal() {
        // Looks at the two bytes without taking them, after checking that they are there, since a
        // plain string has to be read from this same position.
        if (at_ + 2 <= d_.size() && d_[at_] == 0xFF && d_[at_ + 1] == 0xFF) {
            at_ += 2;
            return "#" + std::to_string(U16());
        }
        return Text();
    }
    // Rounds the position up to a multiple of n, counted from the start of the data: with n = 4, 5
    // becomes 8 and 8 stays 8.
    void Align(size_t n) { at_ = (at_ + n - 1) / n * n; }
    size_t At() const { return at_; }
    void Seek(size_t at) { at_ = at; }
    bool Ok() const { return ok_; }

private:
    // Reads past the end return 0, park the position at the end and clear ok_, which is never set
    // again. Callers can therefore read a whole structure and ask Ok() once; At() alone would look
    // like a complete read after a failure.
    uint64_t Take(size_t n) {
        if (at_ + n > d_.size()) {
            ok_ = false;
            at_ = d_.size();
            return 0;
        }
        // The lowest byte comes first: 0x34, 0x12 gives 0x1234.
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k)
            v |= uint64_t(d_[at_ + k]) << (8 * k);
        at_ += n;
        return v;
    }
    const std::vector<unsigned char> &d_;
    size_t at_ = 0;
    bool ok_ = true;
};

// ---------------------------------------------------------------------------------------------
// Strings

TEST(ResourcesTest, StringsLoadByIdInTheUsersLanguage) {
    const struct {
        UINT Id;
        std::string Text;
    } cases[] = {
        {IDS_GREETING, "こんにちは、ｾｯﾄｱｯﾌﾟ"},
        {IDS_LONG, "Wrenlink ﾄﾞﾗｲﾊﾞｰ ｲﾝｽﾄｰﾗｰ\n\nSetup"},
        {IDS_ESCAPES, "tab\there \"quoted\" back\\slash A"},
        {57344, "Setup"}, // AFX_IDS_APP_TITLE, known from "winres.h"
    };
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    for (const auto &c : cases) {
        WCHAR buffer[64];
        // The returned length leaves out the NUL, so it equals the character count of the expected
        // text.
        EXPECT_EQ(LoadStringW(nullptr, c.Id, buffer, 64), Units(c.Text)) << c.Id;
        EXPECT_EQ(Utf8(buffer), c.Text);
        // The program's module handle is the same module as NULL.
        buffer[0] = 0;
        LoadStringW(self, c.Id, buffer, 64);
        EXPECT_EQ(Utf8(buffer), c.Text);
    }
}

TEST(ResourcesTest, StringsAreCutToTheBufferOrLentInPlace) {
    // Room for four units means three characters and the NUL: the text is cut but still
    // terminated, and the return value is the cut length.
    WCHAR small[4];
    EXPECT_EQ(LoadStringW(nullptr, IDS_GREETING, small, 4), 3);
    EXPECT_EQ(Utf8(small), "こんに");

    const WCHAR *inPlace = nullptr;
    // With a size of 0 the call stores a pointer to the text inside the resource instead of
    // copying it, hence the address of the pointer passed as the buffer. Strings in a block carry
    // a length and no NUL, so the returned 13 is needed to know where this one ends.
    int length = LoadStringW(nullptr, IDS_GREETING, reinterpret_cast<LPWSTR>(&inPlace), 0);
    ASSERT_NE(inPlace, nullptr);
    EXPECT_EQ(length, 13);
    EXPECT_EQ(Utf8(inPlace, length), "こんにちは、ｾｯﾄｱｯﾌﾟ");
}

TEST(ResourcesTest, AbsentStringsFailWithNameNotFound) {
    // 104 is an empty slot of a block that exists; 9999's block does not exist.
    for (UINT id : {104u, 9999u}) {
        // Starts with a character in it so that the last check shows the failing call itself
        // stored an empty string.
        WCHAR buffer[8] = {L'x'};
        SetLastError(0);
        EXPECT_EQ(LoadStringW(nullptr, id, buffer, 8), 0) << id;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND)) << id;
        EXPECT_EQ(buffer[0], 0) << id;
    }
}

TEST(ResourcesTest, LanguageIsChosenAsWindowsChoosesIt) {
    // String tables are stored in blocks of 16 ids, numbered from 1. Id 101 gives 101 / 16 + 1 =
    // 7, the block for ids 96 to 111, and sits in its slot 101 % 16 = 5.
    LPCWSTR block = MAKEINTRESOURCEW(IDS_GREETING / 16 + 1);
    // FindResourceExW takes the type before the name, the other way round from FindResourceW
    // below.
    HRSRC english = FindResourceExW(nullptr, RT_STRING, block, MAKELANGID(LANG_ENGLISH, 1));
    HRSRC japanese = FindResourceExW(nullptr, RT_STRING, block, MAKELANGID(LANG_JAPANESE, 1));
    ASSERT_NE(english, nullptr);
    ASSERT_NE(japanese, nullptr);
    EXPECT_NE(english, japanese);
    // With no language named, the user's (Japanese) comes before US English.
    EXPECT_EQ(FindResourceW(nullptr, block, RT_STRING), japanese);
    EXPECT_EQ(FindResourceExW(nullptr, RT_STRING, block, LANG_USER_DEFAULT), japanese);

    // The English block holds only its own string, in the slot of id 101.
    auto data = static_cast<const unsigned char *>(LoadResource(nullptr, english));
    std::vector<unsigned char> bytes(data, data + SizeofResource(nullptr, english));
    Reader r(bytes);
    std::vector<std::string> slots;
    // A block is 16 strings in a row, each a length word followed by that many units. An unused
    // slot is just a zero length, so all 16 have to be read in order to reach the end.
    for (int i = 0; i < 16; ++i) {
        std::u16string s(r.U16(), 0);
        for (char16_t &c : s)
            c = r.U16();
        slots.push_back(Utf8(s));
    }
    EXPECT_TRUE(r.Ok());
    // Together with Ok() this shows that the 16 slots fill the resource exactly, with nothing cut
    // off and nothing left over.
    EXPECT_EQ(r.At(), bytes.size());
    EXPECT_EQ(slots[IDS_GREETING % 16], "Hello, Setup");
    EXPECT_EQ(slots[IDS_LONG % 16], "");

    SetLastError(0);
    // English and Japanese blocks exist but none in this language. Naming a language outright
    // brings no fallback to the others, and the error tells this apart from a missing name.
    EXPECT_EQ(FindResourceExW(nullptr, RT_STRING, block, MAKELANGID(0x07, 1)), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_LANG_NOT_FOUND));
}

TEST(ResourcesTest, LookupsByOrdinalOrNameReportTheMissingPart) {
    const struct {
        LPCWSTR Name, Type;
        DWORD Error; // ERROR_SUCCESS: found
    } cases[] = {
        {L"config", RT_RCDATA, ERROR_SUCCESS}, // names match without case
        {L"#200", RT_DIALOG, ERROR_SUCCESS},   // "#n" is the ordinal n
        {L"CONFIGX", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {MAKEINTRESOURCEW(201), RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND},
        {MAKEINTRESOURCEW(1), RT_BITMAP, ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const auto &c : cases) {
        // Cleared before each lookup so that an error left by an earlier case can't satisfy the
        // check.
        SetLastError(0);
        HRSRC found = FindResourceW(nullptr, c.Name, c.Type);
        EXPECT_EQ(found != nullptr, c.Error == ERROR_SUCCESS) << c.Error;
        if (c.Error != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), c.Error);
        }
    }
}

TEST(ResourcesTest, NamedResourceHoldsItsInlineData) {
    // A word, a double word (L suffix), narrow bytes and a wide string, nothing added.
    std::vector<unsigned char> expected = {0x34, 0x12, 0xEF, 0xCD, 0xAB,
                                           0x89, 'a',  'b',  0xE9, 0x00};
    // Numbers lie lowest byte first: the word 0x1234 gives 34 12 and the double word 0x89ABCDEF
    // gives EF CD AB 89. The narrow "ab" has no NUL after it, and the wide character 0x00E9 takes
    // the last two bytes.
    EXPECT_EQ(Bytes(nullptr, L"Config", RT_RCDATA), expected);
}

// ---------------------------------------------------------------------------------------------
// Dialog, menu, icon, version, manifest

TEST(ResourcesTest, DialogTemplateHasTheScriptsLayout) {
    // The header has no offsets, so its fields must be read strictly in order: one read added or
    // dropped here shifts everything after it, the items included.
    std::vector<unsigned char> bytes = Bytes(nullptr, MAKEINTRESOURCEW(IDD_SETTINGS), RT_DIALOG);
    ASSERT_FALSE(bytes.empty());
    Reader r(bytes);
    EXPECT_EQ(r.U16(), 1);           // extended template
    EXPECT_EQ(r.U16(), 0xFFFF);      // its signature
    EXPECT_EQ(r.U32(), 0u);          // help id
    EXPECT_EQ(r.U32(), 0x00010000u); // WS_EX_CONTROLPARENT
    EXPECT_EQ(r.U32(),
              0x80C800C0u); // DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
    // The number of controls, kept because it bounds the item loop below; the four words after it
    // are x, y, width and height.
    uint16_t count = r.U16();
    EXPECT_EQ(count, 7);
    EXPECT_EQ(r.U16(), 0);
    EXPECT_EQ(r.U16(), 0);
    EXPECT_EQ(r.U16(), 235);
    EXPECT_EQ(r.U16(), 55);
    EXPECT_EQ(r.TextOrOrdinal(), ""); // no menu
    EXPECT_EQ(r.TextOrOrdinal(), ""); // the default class
    EXPECT_EQ(r.Text(), "設定");
    // The font fields from here to the face name are present only because the style has
    // DS_SETFONT; without it the items would follow the title directly.
    EXPECT_EQ(r.U16(), 9);   // point size
    EXPECT_EQ(r.U16(), 400); // weight
    EXPECT_EQ(r.U8(), 0);    // italic
    EXPECT_EQ(r.U8(), 0x80); // character set
    EXPECT_EQ(r.Text(), "ＭＳ Ｐゴシック");

    // One control as the template stores it. Class shows a predefined window class by its ordinal:
    // "#128" button, "#129" edit, "#130" static, "#133" combo box.
    struct Item {
        uint32_t ExStyle, Style;
        int16_t X, Y, Cx, Cy;
        uint32_t Id;
        std::string Class, Title;
        bool operator==(const Item &) const = default;
    };
    // In the script's order, which is also the tab order. 0x50000000 is WS_CHILD | WS_VISIBLE, and
    // 0x00010000 on top of it is WS_TABSTOP; the edit field's 0x50810080 is these plus WS_BORDER
    // and ES_AUTOHSCROLL. Id 0xFFFFFFFF is -1, for controls nobody addresses.
    const Item expected[] = {
        {0, 0x50000003, 11, 17, 20, 20, 0xFFFFFFFF, "#130", "#128"},  // ICON: SS_ICON, icon 128
        {0, 0x50000000, 40, 10, 119, 8, 0xFFFFFFFF, "#130", "名前:"}, // LTEXT, NOT WS_GROUP
        {0, 0x50810080, 40, 22, 100, 12, 1001, "#129", ""},           // EDITTEXT, ES_AUTOHSCROLL
        {0, 0x50010003, 40, 38, 60, 10, 1002, "#128", "有効"},        // AUTOCHECKBOX
        {0, 0x50210003, 110, 38, 60, 40, 1003, "#133", ""},           // COMBOBOX, drop-down list
        {0x20000, 0x50020009, 110, 22, 50, 10, 1004, "#128", "詳細"}, // CONTROL "Button"
        {0, 0x50010001, 178, 7, 50, 14, 1, "#128", "OK"},             // DEFPUSHBUTTON IDOK
    };
    // Bounded by both counts, so a wrong count in the template fails its own check above and does
    // not run past the expected array.
    for (uint16_t i = 0; i < count && i < std::size(expected); ++i) {
        r.Align(4); // every item starts on a double word
        Item item{};
        EXPECT_EQ(r.U32(), 0u) << i; // help id
        item.ExStyle = r.U32();
        item.Style = r.U32();
        item.X = static_cast<int16_t>(r.U16());
        item.Y = static_cast<int16_t>(r.U16());
        item.Cx = static_cast<int16_t>(r.U16());
        item.Cy = static_cast<int16_t>(r.U16());
        item.Id = r.U32();
        item.Class = r.TextOrOrdinal();
        item.Title = r.TextOrOrdinal();
        EXPECT_EQ(r.U16(), 0) << i; // no creation data
        EXPECT_TRUE(item == expected[i])
            << "item " << i << ": style " << std::hex << item.Style << " id " << item.Id
            << " class " << item.Class << " title " << item.Title;
    }
    EXPECT_TRUE(r.Ok());
    // The last item is not padded: the resource ends right after its creation data word.
    EXPECT_EQ(r.At(), bytes.size());
}

// One line of the flattened menu. Depth stands in for the nesting: 0 for the menu bar, 1 for the
// items of its popups.
struct MenuItem {
    int Depth;
    uint16_t Flags, Id;
    std::string Text;
    bool operator==(const MenuItem &) const = default;
};

// A popup (MF_POPUP, 0x10) has no id and is followed by its items; MF_END (0x80) marks the last
// item of a level.
void ReadMenu(Reader &r, int depth, std::vector<MenuItem> &items) {
    for (;;) {
        // Members of a braced list are evaluated from left to right, so the flags word is read
        // here before the id or text that follow it.
        MenuItem item{depth, r.U16(), 0, ""};
        bool popup = item.Flags & 0x10;
        if (!popup)
            item.Id = r.U16();
        item.Text = r.Text();
        items.push_back(item);
        // A popup's items come straight after its text and before its next sibling, so they are
        // read before the popup's own MF_END is looked at.
        if (popup)
            ReadMenu(r, depth + 1, items);
        // The flags are those of the item read at this depth, not of its children. The Ok() test
        // ends the loop on a template cut short, where reads return zero flags and no MF_END would
        // ever turn up.
        if ((item.Flags & 0x80) || !r.Ok())
            return;
    }
}

TEST(ResourcesTest, MenuTemplateNestsPopupsAndMarksLastItems) {
    std::vector<unsigned char> bytes = Bytes(nullptr, MAKEINTRESOURCEW(IDR_MAINMENU), RT_MENU);
    ASSERT_FALSE(bytes.empty());
    Reader r(bytes);
    EXPECT_EQ(r.U16(), 0); // version
    EXPECT_EQ(r.U16(), 0); // header size
    std::vector<MenuItem> items;
    ReadMenu(r, 0, items);
    // Flags add up: 0x90 is a popup that is also the last item of the bar, 0x88 a checked item
    // that is the last of its popup. A separator has no flag of its own here, just id 0 and empty
    // text.
    const std::vector<MenuItem> expected = {
        {0, 0x10, 0, "ﾌｧｲﾙ(&F)"},
        {1, 0x01, 57601, "開く(&O)..."}, // GRAYED
        {1, 0x00, 0, ""},                // SEPARATOR
        {1, 0x80, 57665, "ｱﾌﾟﾘｹｰｼｮﾝの終了(&X)"},
        {0, 0x90, 0, "ﾍﾙﾌﾟ(&H)"},
        {1, 0x88, 57664, "Setup のﾊﾞｰｼﾞｮﾝ情報(&A)..."}, // CHECKED, last
    };
    EXPECT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size() && i < expected.size(); ++i)
        EXPECT_TRUE(items[i] == expected[i])
            << i << ": flags " << items[i].Flags << " id " << items[i].Id << " " << items[i].Text;
    EXPECT_EQ(r.At(), bytes.size());
}

// A node of the version block: length, value length, type, key, then value and children, each
// on a double word.
struct VersionNode {
    std::string Key;
    // Type 1 marks text, whose ValueLength counts characters with the NUL; type 0 marks binary
    // data, whose ValueLength counts bytes.
    uint16_t Type = 0, ValueLength = 0;
    std::vector<unsigned char> Value;
    std::vector<VersionNode> Children;
};

// Reads the node at offset `at` and, by recursion, the nodes below it. The caller sets *ok to true
// beforehand; it is only ever turned false here, and the result is to be used only if it is still
// true.
VersionNode ReadVersionNode(const std::vector<unsigned char> &bytes, size_t at, bool *ok) {
    Reader r(bytes);
    r.Seek(at);
    VersionNode node;
    uint16_t length = r.U16();
    node.ValueLength = r.U16();
    node.Type = r.U16();
    node.Key = r.Text();
    r.Align(4);
    // The stored length covers the node with its value and children, so the children lie between
    // the end of the value and this offset.
    size_t end = at + length;
    size_t valueBytes = node.Type == 1 ? node.ValueLength * 2u : node.ValueLength;
    // Checked before the value is copied, since iterators past the end would be undefined. It also
    // rejects a child whose length is 0, whose header already reaches past its end; otherwise the
    // loop below, which advances by that length, would stand still.
    if (end > bytes.size() || r.At() + valueBytes > end) {
        *ok = false;
        return node;
    }
    node.Value.assign(bytes.begin() + r.At(), bytes.begin() + r.At() + valueBytes);
    // The value was copied without moving the reader, so its size is added by hand and the sum
    // rounded up to the next double word.
    size_t child = (r.At() + valueBytes + 3) / 4 * 4;
    while (child < end && *ok) {
        node.Children.push_back(ReadVersionNode(bytes, child, ok));
        // The recursive call does not report how far it read, so a second reader fetches the
        // child's length again. The length leaves out padding, hence the rounding: a child at 92
        // of length 30 ends at 122, and the next starts at 124.
        Reader c(bytes);
        c.Seek(child);
        child = (child + c.U16() + 3) / 4 * 4;
    }
    *ok = *ok && r.Ok();
    return node;
}

// Finds a direct child by its exact key, or null. The pointer leads into the node's own vector, so
// it is good only while the tree lives unchanged.
const VersionNode *Child(const VersionNode &node, const std::string &key) {
    for (const VersionNode &c : node.Children)
        if (c.Key == key)
            return &c;
    return nullptr;
}

TEST(ResourcesTest, VersionBlockCarriesFixedInfoAndStrings) {
    std::vector<unsigned char> bytes = Bytes(nullptr, MAKEINTRESOURCEW(1), RT_VERSION);
    ASSERT_FALSE(bytes.empty());
    bool ok = true;
    VersionNode root = ReadVersionNode(bytes, 0, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Reader(bytes).U16(), bytes.size()); // the root's length is the whole block
    EXPECT_EQ(root.Key, "VS_VERSION_INFO");
    // 52 bytes are the 13 double words compared below, so a value of another size stops the test
    // before the fixed fields are read.
    ASSERT_EQ(root.Value.size(), 52u);
    Reader fixed(root.Value);
    const uint32_t expected[] = {
        0xFEEF04BD, 0x00010000,                // signature, structure version
        0x00020000, 0x00000001,                // file version 2.0.0.1
        0x00020000, 0x00000001,                // product version 2.0.0.1
        0x3F,       0,          0x00040004,    // flags mask, flags, VOS_NT_WINDOWS32
        1,          0,          0,          0, // VFT_APP, subtype, date
    };
    for (uint32_t v : expected)
        EXPECT_EQ(fixed.U32(), v);

    const VersionNode *strings = Child(root, "StringFileInfo");
    ASSERT_NE(strings, nullptr);
    // The key spells language and code page in hex: 0x0411 is Japanese, 0x04B0 is 1200, UTF-16.
    // The Translation value further down must hold the same pair as two little-endian words, 11 04
    // and B0 04.
    const VersionNode *table = Child(*strings, "041104b0");
    ASSERT_NE(table, nullptr);
    const struct {
        std::string Key, Text;
    } values[] = {{"FileDescription", "Setup MFC ｱﾌﾟﾘｹｰｼｮﾝ"},
                  {"FileVersion", "2.0.0.1"},
                  {"InternalName", "Setup"},
                  {"ProductName", "Setup ｱﾌﾟﾘｹｰｼｮﾝ"}};
    for (const auto &v : values) {
        const VersionNode *node = Child(*table, v.Key);
        ASSERT_NE(node, nullptr) << v.Key;
        EXPECT_EQ(node->Type, 1);
        // For example, "Setup" has 5 characters and is stored with ValueLength 6, which makes 12
        // bytes of value.
        EXPECT_EQ(node->ValueLength, Units(v.Text) + 1); // characters with the NUL
        EXPECT_EQ(Reader(node->Value).Text(), v.Text);
    }
    const VersionNode *vars = Child(root, "VarFileInfo");
    ASSERT_NE(vars, nullptr);
    const VersionNode *translation = Child(*vars, "Translation");
    ASSERT_NE(translation, nullptr);
    EXPECT_EQ(translation->Type, 0);
    EXPECT_EQ(translation->Value, (std::vector<unsigned char>{0x11, 0x04, 0xB0, 0x04}));
}

TEST(ResourcesTest, IconGroupNamesItsImagesAndFilesArriveUnchanged) {
    std::vector<unsigned char> ico = FileBytes("test.ico");
    ASSERT_EQ(ico.size(), 1150u);
    std::vector<unsigned char> group = Bytes(nullptr, MAKEINTRESOURCEW(IDI_APP), RT_GROUP_ICON);
    // A 6-byte header and one 14-byte entry. The entry in an icon file is 16 bytes: its last field
    // there is a 4-byte file offset, here a 2-byte id of the RT_ICON resource that holds the
    // image.
    ASSERT_EQ(group.size(), 6u + 14u);
    Reader r(group);
    EXPECT_EQ(r.U16(), 0);
    EXPECT_EQ(r.U16(), 1); // icons
    EXPECT_EQ(r.U16(), 1);
    EXPECT_EQ(r.U8(), 16); // width
    EXPECT_EQ(r.U8(), 16); // height
    EXPECT_EQ(r.U8(), 0);
    EXPECT_EQ(r.U8(), 0);
    EXPECT_EQ(r.U16(), 1);  // planes, from the bitmap as the file's directory has none
    EXPECT_EQ(r.U16(), 32); // bits
    uint32_t size = r.U32();
    uint16_t id = r.U16();
    // The file puts a 6-byte header and one 16-byte entry, 22 bytes, before the image; the
    // remaining 1128 bytes must arrive unchanged as the RT_ICON resource.
    EXPECT_EQ(size, 1150u - 22u);
    std::vector<unsigned char> image = Bytes(nullptr, MAKEINTRESOURCEW(id), RT_ICON);
    EXPECT_EQ(image, std::vector<unsigned char>(ico.begin() + 22, ico.end()));

    EXPECT_EQ(Bytes(nullptr, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST),
              FileBytes("test.manifest"));
}

// ---------------------------------------------------------------------------------------------
// Messages

DWORD FormatWithList(DWORD flags, LPCVOID source, DWORD id, LPWSTR buffer, DWORD size, ...) {
    // Without FORMAT_MESSAGE_ARGUMENT_ARRAY, FormatMessageW takes its inserts from a real va_list,
    // and this wrapper builds one from its trailing arguments. They must match the message's
    // inserts in number order and type, as nothing checks them.
    va_list args;
    va_start(args, size);
    DWORD n = FormatMessageW(flags, source, id, 0, buffer, size, &args);
    va_end(args);
    return n;
}

constexpr DWORD kFromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;

TEST(FormatMessageTest, ModuleMessagesTakeTheirInsertsInTheTextsOrder) {
    EXPECT_EQ(MSG_USAGE, 60000u);
    EXPECT_EQ(MSG_COPIED, 60001u);
    // The severity takes the top two bits (2, warning: 0x80000000), the facility 0xFFF gives
    // 0x0FFF0000 and the code 60003 is 0xEA63; together 0x8FFFEA63.
    EXPECT_EQ(MSG_LINES, 0x8FFFEA63u); // warning, facility Application, 60003

    // The text names the count (%2!u!) before the folder (%1).
    const std::string copied = "3 個のファイルを C:\\Temp にコピーしました。\r\n";
    // Ordered by insert number, not by place in the text: %1, the folder, is slot 0 and %2, the
    // count, is slot 1, although the text shows the count first.
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(L"C:\\Temp"), 3};
    WCHAR buffer[128];
    EXPECT_EQ(FormatMessageW(kFromModule, nullptr, MSG_COPIED, 0, buffer, 128,
                             reinterpret_cast<va_list *>(args)),
              DWORD(Units(copied)));
    EXPECT_EQ(Utf8(buffer), copied);
    // Emptied so that the text left by the first call can't pass for the result of the second.
    buffer[0] = 0;
    EXPECT_EQ(FormatWithList(FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(nullptr), MSG_COPIED,
                             buffer, 128, L"C:\\Temp", 3),
              DWORD(Units(copied)));
    EXPECT_EQ(Utf8(buffer), copied);

    // No language named: the user's Japanese; %0 ends the text without its line break.
    DWORD_PTR name[] = {reinterpret_cast<DWORD_PTR>(L"setup")};
    FormatMessageW(kFromModule, nullptr, MSG_USAGE, 0, buffer, 128,
                   reinterpret_cast<va_list *>(name));
    EXPECT_EQ(Utf8(buffer), "setup: コマンドが違います。");
    FormatMessageW(kFromModule, nullptr, MSG_USAGE, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                   buffer, 128, reinterpret_cast<va_list *>(name));
    EXPECT_EQ(Utf8(buffer), "setup: unknown command.");
}

TEST(FormatMessageTest, AllocatedTextIsGivenBackWithLocalFree) {
    size_t before = winsim::LiveLocalAllocations();
    DWORD_PTR name[] = {reinterpret_cast<DWORD_PTR>(L"setup")};
    LPWSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // that receives the new block, and the size of 0 is only a minimum. The caller then owns the
    // block.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | kFromModule, nullptr, MSG_USAGE,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list *>(name));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(n, 23u);
    EXPECT_EQ(Utf8(text), "setup: unknown command.");
    EXPECT_EQ(winsim::LiveLocalAllocations(), before + 1);
    // LocalFree returns null on success and the handle on failure. The count read before the test
    // shows that the block is really gone.
    EXPECT_EQ(LocalFree(text), nullptr);
    EXPECT_EQ(winsim::LiveLocalAllocations(), before);
}

TEST(FormatMessageTest, FailuresAllocateNothing) {
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(L"x"), 1};
    // Serves twice: its address is a source that is no module, and a non-null start value for
    // `text` in the loop.
    int notAModule = 0;
    const struct {
        LPCVOID Source;
        DWORD Id, Language, Error;
    } cases[] = {
        {nullptr, 60002, 0, ERROR_MR_MID_NOT_FOUND}, // a gap between message ids
        {nullptr, 42, 0, ERROR_MR_MID_NOT_FOUND},
        // The English table exists but lacks the message; there is no German table.
        {nullptr, MSG_COPIED, MAKELANGID(LANG_ENGLISH, 1), ERROR_MR_MID_NOT_FOUND},
        {nullptr, MSG_COPIED, MAKELANGID(0x07, 1), ERROR_RESOURCE_LANG_NOT_FOUND},
        {&notAModule, MSG_COPIED, 0, ERROR_INVALID_HANDLE},
    };
    size_t before = winsim::LiveLocalAllocations();
    for (const auto &c : cases) {
        // Starts non-null so that the later check proves the failing call cleared the pointer. A
        // caller can then hand it to LocalFree without looking at the result first.
        LPWSTR text = reinterpret_cast<LPWSTR>(&notAModule);
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | kFromModule, c.Source, c.Id,
                                 c.Language, reinterpret_cast<LPWSTR>(&text), 0,
                                 reinterpret_cast<va_list *>(args)),
                  0u)
            << c.Id;
        EXPECT_EQ(GetLastError(), c.Error) << c.Id;
        EXPECT_EQ(text, nullptr) << c.Id;
    }
    EXPECT_EQ(winsim::LiveLocalAllocations(), before);

    WCHAR small[8];
    SetLastError(0);
    // Too small a buffer is a failure here, with 0 returned; the text is not cut to fit as
    // LoadStringW does.
    EXPECT_EQ(FormatMessageW(kFromModule, nullptr, MSG_COPIED, 0, small, 8,
                             reinterpret_cast<va_list *>(args)),
              0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(FormatMessageTest, LineBreaksFollowTheWidth) {
    WCHAR buffer[128];
    // %n is a hard break; the text's own line end stays with no width and becomes a space with
    // one.
    FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_LINES, 0, buffer, 128, nullptr);
    EXPECT_EQ(Utf8(buffer), "一行目\r\n二行目 100% 完了.\r\n");
    // The mask sets no width limit but still turns the text's own line ends into spaces, so the
    // final break becomes the one trailing space expected below. The %n break stays.
    FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, MSG_LINES,
                   0, buffer, 128, nullptr);
    EXPECT_EQ(Utf8(buffer), "一行目\r\n二行目 100% 完了. ");
    // The low byte of the flags is the line width, here 9. "one two" takes 7 and adding " three"
    // would make 13, so it breaks; "three four" would be 10, one too many, so it breaks again.
    FormatMessageW(FORMAT_MESSAGE_FROM_STRING | 9, L"one two three four", 0, 0, buffer, 128,
                   nullptr);
    EXPECT_EQ(Utf8(buffer), "one two\r\nthree\r\nfour");
}

TEST(FormatMessageTest, InsertsAndEscapesOfAStringMessage) {
    const struct {
        const wchar_t *Text;
        // One slot per insert number, with numbers and pointers alike cast to DWORD_PTR. A '*'
        // uses up slots: in the Bill and Bob case %1 takes 4, 2 and "Bill", width 4 and precision
        // 2 giving "  Bi", so the next insert is %4. Its %5 takes width 6 and "Bill", giving "
        // Bill".
        std::vector<DWORD_PTR> Args;
        std::string Expected;
    } cases[] = {
        {L"%2 %1", {DWORD_PTR(L"a"), DWORD_PTR(L"b")}, "b a"},
        {L"%1!5d!|%1!-5u!|", {42}, "   42|42   |"},
        {L"%1!d! %1!x! %1!X! %1!#x!", {DWORD_PTR(DWORD(-1))}, "-1 ffffffff FFFFFFFF 0xffffffff"},
        {L"%1!I64u!", {DWORD_PTR(12345678901234ull)}, "12345678901234"},
        {L"%1!S! %2!ws! %3!c!", {DWORD_PTR("narrow"), DWORD_PTR(L"wide"), 'z'}, "narrow wide z"},
        // '*' takes the width (and precision) from the insert's slot, the value from the next.
        {L"%1!*.*s! %4 %5!*s!",
         {4, 2, DWORD_PTR(L"Bill"), DWORD_PTR(L"Bob"), 6, DWORD_PTR(L"Bill")},
         "  Bi Bob   Bill"},
        {L"100%% %1%t%b%.%!", {DWORD_PTR(L"x")}, "100% x\t .!"},
        {L"a%0b%1", {}, "a"},
        {L"%10|%1!u!", {1, 2, 3, 4, 5, 6, 7, 8, 9, DWORD_PTR(L"ten")}, "ten|1"}, // up to %99
    };
    for (const auto &c : cases) {
        WCHAR buffer[128] = {};
        // The array is passed in the va_list parameter, as the ARGUMENT_ARRAY flag allows. The
        // case without arguments is sound because %0 ends the text before its %1 is reached.
        DWORD n = FormatMessageW(
            FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, c.Text, 0, 0, buffer, 128,
            reinterpret_cast<va_list *>(const_cast<DWORD_PTR *>(c.Args.data())));
        EXPECT_EQ(Utf8(buffer), c.Expected) << Utf8(c.Text);
        EXPECT_EQ(n, DWORD(Units(c.Expected))) << Utf8(c.Text);
    }

    WCHAR buffer[64];
    // Only numbered inserts are left as they stand, so no arguments are needed; other escapes
    // still work, and %n becomes a line break.
    FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, L"%1 and %2!u!%n", 0,
                   0, buffer, 64, nullptr);
    EXPECT_EQ(Utf8(buffer), "%1 and %2!u!\r\n");

    // An insert whose conversion is not closed, or is not one printf knows.
    for (const wchar_t *bad : {L"%1!d", L"%1!f!", L"%1!q!"}) {
        // A valid argument is supplied, so the failure can come only from the conversion in the
        // text.
        DWORD_PTR args[] = {1};
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, bad, 0,
                                 0, buffer, 64, reinterpret_cast<va_list *>(args)),
                  0u)
            << Utf8(bad);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << Utf8(bad);
    }
}

TEST(FormatMessageTest, SystemMessagesBackTheModule) {
    WCHAR buffer[128];
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer,
                             128, nullptr),
              0u);
    EXPECT_EQ(Utf8(buffer), "The system cannot find the file specified.\r\n");
    // The program has no text for it; the system has.
    FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_MAX_WIDTH_MASK,
                   nullptr, ERROR_ACCESS_DENIED, 0, buffer, 128, nullptr);
    // The module is searched first and the system table second, so a program can give both flags
    // and have its own texts win. Under the width mask the line end becomes a space, as for module
    // texts.
    EXPECT_EQ(Utf8(buffer), "Access is denied. ");

    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4242, 0, buffer, 128, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MR_MID_NOT_FOUND));
    SetLastError(0);
    // The same id was found above with language 0. Asking for Japanese fails with the language
    // error, not the missing-message error, because the system texts have no table in that
    // language.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND,
                             MAKELANGID(LANG_JAPANESE, 1), buffer, 128, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_LANG_NOT_FOUND));
}

} // namespace
