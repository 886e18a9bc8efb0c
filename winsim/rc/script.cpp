// Resource scripts: the statements a script holds and the resources they make (dialogs apart, in
// script_dialog.cpp), string tables gathered into their blocks of sixteen.
#include "script_parser.h"

#include <text/case.h>

namespace rc::script {

namespace {

void WriteMenuItems(Writer &w, const std::vector<MenuItem> &items) {
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem &item = items[i];
        uint16_t flags = item.Flags | (i + 1 == items.size() ? kMfEnd : 0);
        if (item.Popup) {
            w.U16(flags | kMfPopup);
            w.Text(item.Text);
            WriteMenuItems(w, item.Children);
        } else {
            w.U16(flags);
            w.U16(item.Id);
            w.Text(item.Text);
        }
    }
}

void WriteVersionNode(Writer &w, const VersionNode &node) {
    size_t start = w.Size();
    w.U16(0); // wLength, patched below
    w.U16(node.ValueLength);
    w.U16(node.Type);
    w.Text(node.Key);
    w.Align(4);
    w.Append(node.Value);
    for (const VersionNode &child : node.Children) {
        w.Align(4);
        WriteVersionNode(w, child);
    }
    w.Patch16(start, static_cast<uint32_t>(w.Size() - start));
}

} // namespace

std::vector<Resource> ScriptParser::Parse() {
    while (Peek().Type != Token::End) {
        if (IsWord(Peek(), "LANGUAGE")) {
            Next();
            language_ = Language();
        } else if (IsWord(Peek(), "STRINGTABLE")) {
            Next();
            StringTable();
        } else if (IsWord(Peek(), "CHARACTERISTICS") || IsWord(Peek(), "VERSION")) {
            Next();
            Expr();
        } else {
            ParseResource();
        }
    }
    for (const auto &[language, strings] : strings_) {
        std::map<uint16_t, std::vector<const std::pair<const uint16_t, StringEntry> *>> blocks;
        for (const auto &entry : strings)
            blocks[static_cast<uint16_t>(entry.first / 16 + 1)].push_back(&entry);
        for (const auto &[block, entries] : blocks) {
            std::u16string slots[16];
            for (const auto *entry : entries)
                slots[entry->first % 16] = entry->second.Text;
            Writer w;
            for (const std::u16string &s : slots) {
                w.U16(static_cast<uint32_t>(s.size()));
                for (char16_t c : s)
                    w.U16(c);
            }
            Add(Id::Ordinal(kRtString), Id::Ordinal(block), language, std::move(w.Data),
                entries.front()->second.Where);
        }
    }
    return std::move(out_);
}

void ScriptParser::Add(Id type, Id name, uint16_t language, std::vector<uint8_t> data,
                       const Location &where) {
    for (const auto &r : out_)
        if (r.Type == type && r.Name == name && r.Language == language)
            Fail(where, "resource " + Describe(name) + " of type " + Describe(type) +
                            " is defined twice (first at " + r.Where.File + ":" +
                            std::to_string(r.Where.Line) + ")");
    out_.push_back({std::move(type), std::move(name), language, std::move(data), where});
}

void ScriptParser::ParseResource() {
    Location where = Peek().Where;
    Id name = Name("resource name");
    const Token &type = Next();
    if (type.Type == Token::Identifier) {
        std::string kind = Upper(type.Text);
        if (kind == "DIALOGEX")
            return Dialog(name, where);
        if (kind == "MENU")
            return Menu(name, where);
        if (kind == "ICON")
            return Icon(name, where);
        if (kind == "VERSIONINFO")
            return Version(name, where);
        static const std::pair<const char *, uint16_t> kRaw[] = {{"RCDATA", kRtRcData},
                                                                 {"DLGINIT", kRtDlgInit},
                                                                 {"HTML", kRtHtml},
                                                                 {"MESSAGETABLE", kRtMessageTable},
                                                                 {"RT_MANIFEST", kRtManifest},
                                                                 {"RT_RCDATA", kRtRcData},
                                                                 {"RT_HTML", kRtHtml}};
        for (const auto &[word, number] : kRaw)
            if (kind == word)
                return Raw(Id::Ordinal(number), name, where);
        static const char *kUnsupported[] = {"DIALOG", "MENUEX", "ACCELERATORS", "BITMAP",
                                             "CURSOR", "FONT",   "TOOLBAR"};
        for (const char *word : kUnsupported)
            if (kind == word)
                Fail(type.Where, "resource type " + kind + " is not supported" +
                                     (kind == "DIALOG" ? " (write DIALOGEX)" : ""));
        if (kind == "STRINGTABLE" || kind == "LANGUAGE")
            Fail(type.Where, kind + " takes no name");
        return Raw(Id::String(Utf16(type.Text, type.Where)), name, where);
    }
    if (type.Type == Token::Number) {
        if (type.Value > 0xFFFF)
            Fail(type.Where, "resource type " + type.Text + " does not fit 16 bits");
        return Raw(Id::Ordinal(static_cast<uint16_t>(type.Value)), name, where);
    }
    if (type.Type == Token::String)
        return Raw(Id::String(type.Str), name, where);
    Fail(type.Where, "expected a resource type after the name, found " + Spell(type));
}

uint16_t ScriptParser::OptionalStatements() {
    uint16_t language = language_;
    while (!AtBegin()) {
        if (IsWord(Peek(), "LANGUAGE")) {
            Next();
            language = Language();
        } else if (IsWord(Peek(), "CHARACTERISTICS") || IsWord(Peek(), "VERSION")) {
            Next();
            Expr();
        } else {
            Expected("BEGIN");
        }
    }
    return language;
}

void ScriptParser::StringTable() {
    MemoryFlags();
    uint16_t language = OptionalStatements();
    Begin();
    auto &table = strings_[language];
    while (!AtEnd()) {
        Location where = Peek().Where;
        uint16_t id = Word("string id");
        Accept(",");
        std::u16string text = Quoted("a string").Str;
        while (Peek().Type == Token::String)
            text += Next().Str;
        auto [it, fresh] = table.try_emplace(id, StringEntry{text, where});
        if (!fresh)
            Fail(where, "string " + std::to_string(id) + " is defined twice (first at " +
                            it->second.Where.File + ":" + std::to_string(it->second.Where.Line) +
                            ")");
    }
    End();
}

void ScriptParser::MenuOptions(MenuItem &item) {
    static const std::pair<const char *, uint16_t> kOptions[] = {
        {"GRAYED", kMfGrayed},       {"INACTIVE", kMfDisabled},
        {"CHECKED", kMfChecked},     {"MENUBARBREAK", kMfMenuBarBreak},
        {"MENUBREAK", kMfMenuBreak}, {"HELP", kMfHelp}};
    for (;;) {
        bool comma = Accept(",");
        bool found = false;
        for (const auto &[word, flag] : kOptions)
            if (IsWord(Peek(), word)) {
                Next();
                item.Flags |= flag;
                found = true;
            }
        if (!found) {
            if (comma)
                Expected("a menu item option (GRAYED, CHECKED, INACTIVE, …)");
            return;
        }
    }
}

void ScriptParser::MenuItems(std::vector<MenuItem> &items) {
    while (!AtEnd()) {
        const Token &kw = Next();
        MenuItem item;
        if (IsWord(kw, "MENUITEM")) {
            if (IsWord(Peek(), "SEPARATOR")) {
                Next();
            } else {
                item.Text = Quoted("the item's text").Str;
                Comma();
                item.Id = Word("menu item id");
                MenuOptions(item);
            }
        } else if (IsWord(kw, "POPUP")) {
            item.Popup = true;
            item.Text = Quoted("the popup's text").Str;
            MenuOptions(item);
            Begin();
            MenuItems(item.Children);
            if (item.Children.empty())
                Fail(kw.Where, "a POPUP needs at least one item");
            End();
        } else {
            Fail(kw.Where, "expected MENUITEM or POPUP, found " + Spell(kw));
        }
        items.push_back(std::move(item));
    }
}

void ScriptParser::Menu(const Id &name, const Location &where) {
    MemoryFlags();
    uint16_t language = OptionalStatements();
    Begin();
    std::vector<MenuItem> items;
    MenuItems(items);
    End();
    if (items.empty())
        Fail(where, "a MENU needs at least one item");
    Writer w;
    w.U16(0); // version
    w.U16(0); // header size
    WriteMenuItems(w, items);
    Add(Id::Ordinal(kRtMenu), name, language, std::move(w.Data), where);
}

void ScriptParser::Icon(const Id &name, const Location &where) {
    MemoryFlags();
    const Token &file = Quoted("the icon file's name");
    std::string fileName = Utf8(file.Str, file.Where);
    std::vector<uint8_t> bytes = ReadBytes(pp_.FindFile(fileName, file.Where), file.Where);
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.size() < 6 || u16(0) != 0 || u16(2) != 1)
        Fail(file.Where, "'" + fileName + "' is not an icon file");
    uint32_t count = u16(4);
    if (count == 0)
        Fail(file.Where, "'" + fileName + "' holds no image");
    if (bytes.size() < 6 + 16 * size_t(count))
        Fail(file.Where, "'" + fileName + "' is cut short");
    Writer group;
    group.U16(0);
    group.U16(1);
    group.U16(count);
    for (uint32_t k = 0; k < count; ++k) {
        size_t entry = 6 + 16 * size_t(k);
        uint32_t planes = u16(entry + 4), bits = u16(entry + 6);
        uint32_t size = u32(entry + 8), offset = u32(entry + 12);
        if (size_t(offset) + size > bytes.size() || size == 0)
            Fail(file.Where,
                 "image " + std::to_string(k + 1) + " of '" + fileName + "' lies outside the file");
        std::vector<uint8_t> image(bytes.begin() + offset, bytes.begin() + offset + size);
        // A bitmap image knows its planes and depth when the directory leaves them out.
        if ((planes == 0 || bits == 0) && size >= 16 && u32(offset) == 40) {
            planes = u16(offset + 12);
            bits = u16(offset + 14);
        }
        uint16_t id = nextIcon_++;
        group.U8(bytes[entry]);     // width
        group.U8(bytes[entry + 1]); // height
        group.U8(bytes[entry + 2]); // colours
        group.U8(0);
        group.U16(planes);
        group.U16(bits);
        group.U32(size);
        group.U16(id);
        Add(Id::Ordinal(kRtIcon), Id::Ordinal(id), language_, std::move(image), where);
    }
    Add(Id::Ordinal(kRtGroupIcon), name, language_, std::move(group.Data), where);
}

void ScriptParser::VersionChildren(std::vector<VersionNode> &nodes) {
    while (!AtEnd()) {
        const Token &kw = Next();
        VersionNode node;
        if (IsWord(kw, "BLOCK")) {
            node.Key = Quoted("the block's name").Str;
            Begin();
            VersionChildren(node.Children);
            End();
        } else if (IsWord(kw, "VALUE")) {
            node.Key = Quoted("the value's name").Str;
            std::u16string text;
            Writer binary;
            bool strings = false, numbers = false;
            while (Accept(",")) {
                if (Peek().Type == Token::String) {
                    text += Next().Str;
                    strings = true;
                } else {
                    Value v = Expr();
                    if (v.Long)
                        binary.U32(v.V);
                    else
                        binary.U16(v.V);
                    numbers = true;
                }
            }
            if (strings && numbers)
                Fail(kw.Where, "a VALUE holds either text or numbers");
            if (numbers) {
                node.Type = 0;
                node.Value = binary.Data;
                node.ValueLength = static_cast<uint16_t>(binary.Size());
            } else if (strings) {
                while (!text.empty() && text.back() == 0)
                    text.pop_back();
                Writer w;
                w.Text(text);
                node.Value = w.Data;
                node.ValueLength = static_cast<uint16_t>(text.size() + 1);
            }
        } else {
            Fail(kw.Where, "expected BLOCK or VALUE, found " + Spell(kw));
        }
        nodes.push_back(std::move(node));
    }
}

void ScriptParser::Version(const Id &name, const Location &where) {
    MemoryFlags();
    uint32_t fixed[13] = {0xFEEF04BD, 0x00010000};
    while (!AtBegin()) {
        const Token &kw = Next();
        std::string word = kw.Type == Token::Identifier ? Upper(kw.Text) : "";
        if (word == "FILEVERSION" || word == "PRODUCTVERSION") {
            uint32_t parts[4] = {};
            for (int k = 0; k < 4; ++k) {
                if (k > 0 && !Accept(","))
                    break;
                parts[k] = Word("version part");
            }
            int at = word == "FILEVERSION" ? 2 : 4;
            fixed[at] = parts[0] << 16 | parts[1];
            fixed[at + 1] = parts[2] << 16 | parts[3];
        } else if (word == "FILEFLAGSMASK") {
            fixed[6] = Expr().V;
        } else if (word == "FILEFLAGS") {
            fixed[7] = Expr().V;
        } else if (word == "FILEOS") {
            fixed[8] = Expr().V;
        } else if (word == "FILETYPE") {
            fixed[9] = Expr().V;
        } else if (word == "FILESUBTYPE") {
            fixed[10] = Expr().V;
        } else {
            Fail(kw.Where, "unexpected " + Spell(kw) + " in VERSIONINFO");
        }
    }
    Begin();
    VersionNode root;
    root.Key = u"VS_VERSION_INFO";
    root.Type = 0;
    Writer info;
    for (uint32_t v : fixed)
        info.U32(v);
    root.Value = info.Data;
    root.ValueLength = static_cast<uint16_t>(info.Size());
    VersionChildren(root.Children);
    End();
    Writer w;
    WriteVersionNode(w, root);
    Add(Id::Ordinal(kRtVersion), name, language_, std::move(w.Data), where);
}

void ScriptParser::Raw(const Id &type, const Id &name, const Location &where) {
    MemoryFlags();
    Writer w;
    if (Peek().Type == Token::String) {
        const Token &file = Next();
        w.Data = ReadBytes(pp_.FindFile(Utf8(file.Str, file.Where), file.Where), file.Where);
    } else if (AtBegin()) {
        Next();
        while (!AtEnd()) {
            if (Peek().Type == Token::String) {
                const Token &s = Next();
                if (s.Wide)
                    for (char16_t c : s.Str)
                        w.U16(c);
                else
                    for (char c : s.Bytes)
                        w.U8(static_cast<unsigned char>(c));
            } else {
                Value v = Expr();
                if (v.Long)
                    w.U32(v.V);
                else
                    w.U16(v.V);
            }
            Accept(",");
        }
        End();
    } else {
        Expected("a file name or BEGIN");
    }
    Add(type, name, language_, std::move(w.Data), where);
}

} // namespace rc::script

namespace rc {

std::vector<Resource> ParseScript(const std::filesystem::path &script, Preprocessor &pp) {
    script::ScriptParser parser(pp.Run(script), pp);
    return parser.Parse();
}

} // namespace rc
