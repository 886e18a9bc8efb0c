// Setup's own resources as Windows reads them from the image: the version block and the manifest.
#include <wide.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

std::string_view Resource(LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(nullptr, name, type);
    if (found == nullptr)
        return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    return {static_cast<const char *>(LockResource(loaded)), SizeofResource(nullptr, found)};
}

// One node of a version block: length, value length, type, key, then the value and the children,
// each on a 32-bit boundary from the block's start.
struct Node {
    bool Text = false; // the value is text, not bytes
    std::string Key;
    std::string_view Value;
    std::string_view Children;
};

size_t Align(size_t offset) {
    return (offset + 3) & ~size_t(3);
}

Node Read(std::string_view block) {
    auto word = [&](size_t at) {
        uint16_t value;
        std::memcpy(&value, block.data() + at, 2);
        return value;
    };
    Node node;
    size_t length = word(0), valueLength = word(2), type = word(4);
    size_t at = 6;
    std::u16string key;
    for (; word(at) != 0; at += 2)
        key += static_cast<char16_t>(word(at));
    node.Key = Utf8(key);
    node.Text = type == 1;
    at = Align(at + 2);
    // A text value's length counts characters; a binary one's, bytes.
    size_t valueBytes = type == 1 ? valueLength * 2 : valueLength;
    node.Value = block.substr(at, valueBytes);
    node.Children =
        block.substr(Align(at + valueBytes), length - std::min(length, Align(at + valueBytes)));
    return node;
}

// The string values of every string table of the block.
std::map<std::string, std::string> Strings(std::string_view children) {
    std::map<std::string, std::string> strings;
    while (children.size() >= 6) {
        uint16_t length;
        std::memcpy(&length, children.data(), 2);
        if (length == 0 || length > children.size())
            break;
        Node node = Read(children.substr(0, length));
        if (node.Text && node.Children.empty()) {
            // The value counts its closing NUL.
            long characters = static_cast<long>(node.Value.size() / 2);
            if (characters > 0)
                --characters;
            strings[node.Key] =
                Utf8(reinterpret_cast<const wchar_t *>(node.Value.data()), characters);
        } else {
            strings.merge(Strings(node.Children));
        }
        children.remove_prefix(std::min<size_t>(Align(length), children.size()));
    }
    return strings;
}

TEST(SetupResources, TheVersionBlockGivesVersion2001AndTheProductsNames) {
    std::string_view block = Resource(MAKEINTRESOURCEW(1), RT_VERSION);
    ASSERT_FALSE(block.empty());
    Node root = Read(block);
    EXPECT_EQ(root.Key, "VS_VERSION_INFO");
    ASSERT_EQ(root.Value.size(), 52u);
    uint32_t fixed[13];
    std::memcpy(fixed, root.Value.data(), sizeof fixed);
    EXPECT_EQ(fixed[0], 0xFEEF04BDu); // the fixed part's signature
    // File and product version 2.0.0.1, most significant words first.
    EXPECT_EQ(fixed[2], 0x00020000u);
    EXPECT_EQ(fixed[3], 0x00000001u);
    EXPECT_EQ(fixed[4], 0x00020000u);
    EXPECT_EQ(fixed[5], 0x00000001u);
    std::map<std::string, std::string> strings = Strings(root.Children);
    EXPECT_EQ(strings["FileDescription"], "Setup MFC ｱﾌﾟﾘｹｰｼｮﾝ");
    EXPECT_EQ(strings["ProductName"], "Setup ｱﾌﾟﾘｹｰｼｮﾝ");
    EXPECT_EQ(strings["InternalName"], "Setup");
    EXPECT_EQ(strings["FileVersion"], "2.0.0.1");
}

TEST(SetupResources, TheManifestAsksToRunAsItsInvoker) {
    std::string_view manifest = Resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos)
        << manifest;
}

} // namespace
