/*
 * Compiles a resource script into a list of binary resources. ParseScript first runs the
 * preprocessor over the whole script, then ScriptParser walks the finished tokens by recursive
 * descent, looking one token ahead. The parser of each kind of resource lays out its bytes with a
 * Writer and passes them to Add, which refuses duplicates. Strings are the exception: they collect
 * by language in strings_ and become resources after the last token, since one block can draw on
 * several tables. The current language, the next icon number and the output list are shared by all
 * the resource parsers, so the order of statements in the script matters.
 */
#include "script.h"

#include <text/case.h>

#include <map>

namespace rc {

namespace {

// kWsCaption contains the kWsBorder bit, so adding a caption to a style adds the border too.
constexpr uint32_t kWsPopup = 0x80000000, kWsChild = 0x40000000, kWsVisible = 0x10000000;
constexpr uint32_t kWsCaption = 0x00C00000, kWsBorder = 0x00800000, kWsSysMenu = 0x00080000;
constexpr uint32_t kWsGroup = 0x00020000, kWsTabStop = 0x00010000, kDsSetFont = 0x40;
// MenuOptions sets the flags that a script can name; kMfPopup and kMfEnd come from the menu's
// structure and are added by WriteMenuItems.
constexpr uint16_t kMfGrayed = 0x1, kMfDisabled = 0x2, kMfChecked = 0x8, kMfPopup = 0x10,
                   kMfMenuBarBreak = 0x20, kMfMenuBreak = 0x40, kMfEnd = 0x80, kMfHelp = 0x4000;
constexpr uint16_t kDefaultLanguage = 0x0409; // what the resource compiler assumes by default

// An expression's result. Long spreads from any operand to the result and decides whether inline
// data and version values take four bytes or two.
struct Value {
    uint32_t V = 0;
    bool Long = false;
};

// A dialog's menu, class or a control's class or text: nothing, an ordinal or a string.
struct Field {
    // The default None is written as a single zero word, which is how a dialog without a menu or
    // class is stored.
    enum Kind { None, Ordinal, Text } Type = None;
    uint16_t Number = 0;
    std::u16string Str;
};

// Numbers stay 32 bits wide while parsing; the rectangle is written as 16-bit words and the id as
// a full 32 bits, so an id of -1 is kept as 0xFFFFFFFF.
struct Control {
    uint32_t HelpId = 0, ExStyle = 0, Style = 0, Id = 0;
    uint32_t X = 0, Y = 0, Cx = 0, Cy = 0;
    Field Class, Title;
};

// An item left at its defaults (no flags, id 0, no text) is a separator. A popup's Id is not
// written.
struct MenuItem {
    uint16_t Flags = 0, Id = 0;
    std::u16string Text;
    bool Popup = false;
    std::vector<MenuItem> Children;
};

// ValueLength is stored apart from Value because its unit depends on Type: UTF-16 units with the
// terminator for text, bytes for binary.
struct VersionNode {
    std::u16string Key;
    uint16_t Type = 1; // 1 text, 0 binary
    std::vector<uint8_t> Value;
    uint16_t ValueLength = 0;
    std::vector<VersionNode> Children;
};

// Where serves the message about a duplicate id and becomes the location of the block the string
// ends up in.
struct StringEntry {
    std::u16string Text;
    Location Where;
};

// MemoryFlags accepts these words and drops them; they leave no trace in the output.
const char *const kMemoryFlags[] = {"PRELOAD", "LOADONCALL",  "MOVEABLE", "FIXED",    "PURE",
                                    "IMPURE",  "DISCARDABLE", "SHARED",   "NONSHARED"};

// The word 0xFFFF tells a reader that an ordinal follows instead of text: a BUTTON class becomes
// 0xFFFF, 0x0080.
void WriteField(Writer &w, const Field &f) {
    if (f.Type == Field::None) {
        w.U16(0);
    } else if (f.Type == Field::Ordinal) {
        w.U16(0xFFFF);
        w.U16(f.Number);
    } else {
        w.Text(f.Str);
    }
}

// Writes the tree depth first. No counts are stored, so the end flag on the last item of each
// level is what tells a reader to go back up. A popup that is the last item on its level gets 0x80
// | 0x10 = 0x90, and its children follow at once, with no id in between.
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

// Writes a node and its subtree. The length is known once the children are out, so it is patched
// in afterwards. It covers the children and the padding between them, but not the padding after
// the node itself, which the parent adds before the next child.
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

// Holds one parse. The token list must finish with an End token, because Peek does no bounds
// check. The list is not changed after construction, so the token references that Next returns
// stay valid for the parser's whole life.
class ScriptParser {
public:
    // The preprocessor is kept by reference to look up the files that resources name, so it must
    // outlive the parser.
    ScriptParser(std::vector<Token> tokens, Preprocessor &pp) : t_(std::move(tokens)), pp_(pp) {}

    // Call this once: it moves the results out at the end.
    std::vector<Resource> Parse() {
        while (Peek().Type != Token::End) {
            if (IsWord(Peek(), "LANGUAGE")) {
                Next();
                // Stays in force for the resources that follow, until the next LANGUAGE at this
                // level.
                language_ = Language();
            } else if (IsWord(Peek(), "STRINGTABLE")) {
                Next();
                StringTable();
            } else if (IsWord(Peek(), "CHARACTERISTICS") || IsWord(Peek(), "VERSION")) {
                // The value is parsed to step over it and then dropped.
                Next();
                Expr();
            } else {
                ParseResource();
            }
        }
        // Windows stores strings in blocks of 16, numbered from 1. String 100 goes to block 100 /
        // 16 + 1 = 7, slot 100 % 16 = 4. The maps are ordered, so blocks come out in ascending
        // order within each language.
        for (const auto &[language, strings] : strings_) {
            std::map<uint16_t, std::vector<const std::pair<const uint16_t, StringEntry> *>> blocks;
            for (const auto &entry : strings)
                blocks[static_cast<uint16_t>(entry.first / 16 + 1)].push_back(&entry);
            for (const auto &[block, entries] : blocks) {
                // A slot whose id is not defined stays empty and is written as a zero length;
                // without it the strings after it would shift to wrong ids.
                std::u16string slots[16];
                for (const auto *entry : entries)
                    slots[entry->first % 16] = entry->second.Text;
                Writer w;
                for (const std::u16string &s : slots) {
                    // Each string is a length in UTF-16 units followed by the units, with no
                    // terminator.
                    w.U16(static_cast<uint32_t>(s.size()));
                    for (char16_t c : s)
                        w.U16(c);
                }
                // The block is reported at the place of its lowest string id, which is the first
                // entry.
                Add(Id::Ordinal(kRtString), Id::Ordinal(block), language, std::move(w.Data),
                    entries.front()->second.Where);
            }
        }
        return std::move(out_);
    }

private:
    // Tokens.
    const Token &Peek() const { return t_[i_]; }
    // Does not move past End, so reading on after the last token keeps returning End and a
    // truncated script finishes in an error instead of running off the list.
    const Token &Next() {
        const Token &tok = t_[i_];
        if (tok.Type != Token::End)
            ++i_;
        return tok;
    }
    // The word must be given in upper case, since just the token is folded. A quoted string does
    // not match, even with the same letters.
    static bool IsWord(const Token &tok, const char *word) {
        return tok.Type == Token::Identifier && Upper(tok.Text) == word;
    }
    static bool IsPunct(const Token &tok, const char *p) {
        return tok.Type == Token::Punct && tok.Text == p;
    }
    static std::string Spell(const Token &tok) {
        return tok.Type == Token::End ? "end of file" : "'" + tok.Text + "'";
    }
    // Reports the current token, so call it before consuming the one that is wrong.
    [[noreturn]] void Expected(const std::string &what) const {
        Fail(Peek().Where, "expected " + what + ", found " + Spell(Peek()));
    }
    // Consumes the token on a match and leaves it otherwise, which is what lets callers probe for
    // optional parts.
    bool Accept(const char *p) {
        if (!IsPunct(Peek(), p))
            return false;
        Next();
        return true;
    }
    void Comma() {
        if (!Accept(","))
            Expected("','");
    }
    // Words and braces are interchangeable and not paired up: a block opened with BEGIN may close
    // with }.
    bool AtBegin() const { return IsWord(Peek(), "BEGIN") || IsPunct(Peek(), "{"); }
    bool AtEnd() const { return IsWord(Peek(), "END") || IsPunct(Peek(), "}"); }
    void Begin() {
        if (!AtBegin())
            Expected("BEGIN");
        Next();
    }
    void End() {
        if (!AtEnd())
            Expected("END");
        Next();
    }
    // Takes exactly one string token. Callers that allow adjacent strings join them themselves.
    const Token &Quoted(const char *what) {
        if (Peek().Type != Token::String)
            Expected(what);
        return Next();
    }
    // Repeats the scan until a pass finds nothing, so the flags may come in any order and more
    // than once.
    void MemoryFlags() {
        for (bool more = true; more;) {
            more = false;
            for (const char *flag : kMemoryFlags)
                if (IsWord(Peek(), flag)) {
                    Next();
                    more = true;
                }
        }
    }

    // Numbers: | & + - * / ~ and unary -, NOT, parentheses; an L suffix makes a value 32-bit
    // where a script distinguishes (version values, inline data).
    Value Expr() { return Or(); }
    // Each level calls the next tighter one: |, then &, then + and -, then * and /, then the unary
    // operators. So 1 | 2 & 3 + 1 is 1 | (2 & 4) = 1.
    Value Or() {
        Value v = And();
        while (Accept("|")) {
            Value r = And();
            v = {v.V | r.V, v.Long || r.Long};
        }
        return v;
    }
    Value And() {
        Value v = Add();
        while (Accept("&")) {
            Value r = Add();
            v = {v.V & r.V, v.Long || r.Long};
        }
        return v;
    }
    // Arithmetic is unsigned and wraps at 32 bits; 1 - 2 gives 0xFFFFFFFF without an error.
    Value Add() {
        Value v = Mul();
        for (;;) {
            if (Accept("+")) {
                Value r = Mul();
                v = {v.V + r.V, v.Long || r.Long};
            } else if (Accept("-")) {
                Value r = Mul();
                v = {v.V - r.V, v.Long || r.Long};
            } else {
                return v;
            }
        }
    }
    // Division is unsigned too: -4 / 2 is 0xFFFFFFFC / 2 = 0x7FFFFFFE, not -2.
    Value Mul() {
        Value v = Unary();
        for (;;) {
            if (IsPunct(Peek(), "*") || IsPunct(Peek(), "/")) {
                // The operator is kept so that a division by zero is reported at the sign itself,
                // after the right side has been read.
                Token op = Next();
                Value r = Unary();
                if (op.Text == "/" && r.V == 0)
                    Fail(op.Where, "division by zero");
                v = {op.Text == "*" ? v.V * r.V : v.V / r.V, v.Long || r.Long};
            } else {
                return v;
            }
        }
    }
    Value Unary() {
        if (Accept("-")) {
            Value v = Unary();
            return {0u - v.V, v.Long};
        }
        if (Accept("+"))
            return Unary();
        // The comma expression consumes NOT once it has matched. Here NOT means the same as ~;
        // taking bits out of a running value is done by Style, which looks for NOT before it gets
        // this far.
        if (Accept("~") || (IsWord(Peek(), "NOT") && (Next(), true))) {
            Value v = Unary();
            return {~v.V, v.Long};
        }
        if (Accept("(")) {
            Value v = Expr();
            if (!Accept(")"))
                Expected("')'");
            return v;
        }
        if (Peek().Type == Token::Number) {
            const Token &tok = Next();
            return {tok.Value, tok.Long};
        }
        // Macros are already expanded, so a name still standing where a number belongs has no
        // definition.
        if (Peek().Type == Token::Identifier)
            Fail(Peek().Where, "undefined symbol '" + Peek().Text + "'");
        Expected("a number");
    }
    // A style: each term is added to the running value, and "NOT term" takes it out again, so
    // that "NOT WS_TABSTOP" removes a control's default.
    uint32_t Style(uint32_t value) {
        // Terms are read with And, not Expr, so that each | comes back to this loop and the next
        // term can start with its own NOT. From 0x50000000, "NOT 0x10000000" leaves 0x40000000. A
        // NOT inside parentheses goes to Unary and is a plain complement.
        do {
            if (IsWord(Peek(), "NOT")) {
                Next();
                value &= ~And().V;
            } else {
                value |= And().V;
            }
        } while (Accept("|"));
        return value;
    }
    // Reads an expression that must fit 16 bits. Negative values fail, because -1 is 0xFFFFFFFF
    // here. The location is taken first so that the error points at the start of the expression.
    uint16_t Word(const char *what) {
        Location where = Peek().Where;
        Value v = Expr();
        if (v.V > 0xFFFF)
            Fail(where, std::string(what) + " " + std::to_string(v.V) + " does not fit 16 bits");
        return static_cast<uint16_t>(v.V);
    }
    // Packs the primary language into the low 10 bits and the sublanguage above them: 9, 1 gives 1
    // << 10 | 9 = 0x0409. The cast keeps the low 6 bits of the sublanguage.
    uint16_t Language() {
        uint32_t primary = Expr().V;
        Comma();
        uint32_t sub = Expr().V;
        return static_cast<uint16_t>((sub << 10) | (primary & 0x3FF));
    }

    // A resource's name or type: a string, a name that is no symbol, or a number.
    Id Name(const char *what) {
        if (Peek().Type == Token::String)
            return Id::String(Next().Str);
        // NOT is left out because it starts an expression. A name defined as a number has already
        // been replaced by that number, so it takes the ordinal path below.
        if (Peek().Type == Token::Identifier && !IsWord(Peek(), "NOT")) {
            const Token &word = Next();
            return Id::String(Utf16(word.Text, word.Where));
        }
        return Id::Ordinal(Word(what));
    }

    // Type, name and language together identify a resource, so the same name may appear again in
    // another language. The check must come before the push, or the new resource would match
    // itself.
    void Add(Id type, Id name, uint16_t language, std::vector<uint8_t> data,
             const Location &where) {
        for (const auto &r : out_)
            if (r.Type == type && r.Name == name && r.Language == language)
                Fail(where, "resource " + Describe(name) + " of type " + Describe(type) +
                                " is defined twice (first at " + r.Where.File + ":" +
                                std::to_string(r.Where.Line) + ")");
        out_.push_back({std::move(type), std::move(name), language, std::move(data), where});
    }

    // The name comes before the type, so it is read before the parser knows what it is parsing.
    // The type word then picks the method that reads the rest of the statement.
    void ParseResource() {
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
            // Types with a predefined number but no syntax of their own here; the body is copied
            // as it stands.
            static const std::pair<const char *, uint16_t> kRaw[] = {
                {"RCDATA", kRtRcData},
                {"DLGINIT", kRtDlgInit},
                {"HTML", kRtHtml},
                {"MESSAGETABLE", kRtMessageTable},
                {"RT_MANIFEST", kRtManifest},
                {"RT_RCDATA", kRtRcData},
                {"RT_HTML", kRtHtml}};
            for (const auto &[word, number] : kRaw)
                if (kind == word)
                    return Raw(Id::Ordinal(number), name, where);
            // These are refused by name because they would otherwise fall through to the
            // user-defined types below and be read as raw data.
            static const char *kUnsupported[] = {"DIALOG", "MENUEX", "ACCELERATORS", "BITMAP",
                                                 "CURSOR", "FONT",   "TOOLBAR"};
            for (const char *word : kUnsupported)
                if (kind == word)
                    Fail(type.Where, "resource type " + kind + " is not supported" +
                                         (kind == "DIALOG" ? " (write DIALOGEX)" : ""));
            // Reached when something that looks like a name stands before the keyword; on its own,
            // Parse handles it.
            if (kind == "STRINGTABLE" || kind == "LANGUAGE")
                Fail(type.Where, kind + " takes no name");
            // An unknown word is a user-defined type, identified by its name.
            return Raw(Id::String(Utf16(type.Text, type.Where)), name, where);
        }
        // A numeric type takes raw data, even where the number belongs to a type that has its own
        // keyword and syntax.
        if (type.Type == Token::Number) {
            if (type.Value > 0xFFFF)
                Fail(type.Where, "resource type " + type.Text + " does not fit 16 bits");
            return Raw(Id::Ordinal(static_cast<uint16_t>(type.Value)), name, where);
        }
        if (type.Type == Token::String)
            return Raw(Id::String(type.Str), name, where);
        Fail(type.Where, "expected a resource type after the name, found " + Spell(type));
    }

    // The statements a string table or a menu may have before BEGIN; returns its language.
    uint16_t OptionalStatements() {
        // A LANGUAGE found here applies to this one resource and leaves language_ alone.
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

    // Tables of the same language are merged, so an id must be unique across the whole script for
    // that language, not just within one table.
    void StringTable() {
        MemoryFlags();
        uint16_t language = OptionalStatements();
        Begin();
        auto &table = strings_[language];
        while (!AtEnd()) {
            Location where = Peek().Where;
            uint16_t id = Word("string id");
            // The comma between id and text is optional.
            Accept(",");
            std::u16string text = Quoted("a string").Str;
            // Adjacent strings join into one, so a long text can be split over several lines.
            while (Peek().Type == Token::String)
                text += Next().Str;
            // try_emplace leaves the first entry untouched, so the message can say where it is.
            auto [it, fresh] = table.try_emplace(id, StringEntry{text, where});
            if (!fresh)
                Fail(where, "string " + std::to_string(id) + " is defined twice (first at " +
                                it->second.Where.File + ":" +
                                std::to_string(it->second.Where.Line) + ")");
        }
        End();
    }

    // A control's text: a quoted string as written, a bare word in upper case, or a number that
    // refers to a resource by ordinal.
    Field Title() {
        if (Peek().Type == Token::String)
            return {Field::Text, 0, Next().Str};
        if (Peek().Type == Token::Identifier && !IsWord(Peek(), "NOT")) {
            const Token &word = Next();
            return {Field::Text, 0, Upper(Utf16(word.Text, word.Where))};
        }
        return {Field::Ordinal, Word("control text"), {}};
    }

    // The six predefined classes are stored as ordinals whether quoted or not and in any case, so
    // "Button" gives 0x80. Another class must be quoted, which turns a misspelt bare word into an
    // error instead of an unknown class; a number is taken as the ordinal itself.
    Field WindowClass() {
        static const std::pair<const char *, uint16_t> kAtoms[] = {
            {"BUTTON", 0x80},  {"EDIT", 0x81},      {"STATIC", 0x82},
            {"LISTBOX", 0x83}, {"SCROLLBAR", 0x84}, {"COMBOBOX", 0x85}};
        if (Peek().Type == Token::String || Peek().Type == Token::Identifier) {
            const Token &tok = Next();
            std::u16string text = tok.Type == Token::String ? tok.Str : Utf16(tok.Text, tok.Where);
            for (const auto &[name, atom] : kAtoms)
                if (winsim::text::EqualNoCase(text, Utf16(name, tok.Where)))
                    return {Field::Ordinal, atom, {}};
            if (tok.Type == Token::Identifier)
                Fail(tok.Where, "unknown window class '" + tok.Text + "' (quote a class name)");
            return {Field::Text, 0, tok.Str};
        }
        return {Field::Ordinal, Word("window class"), {}};
    }

    // Stops after the height without taking a comma, because the callers use the next one to tell
    // whether optional values follow.
    void Rectangle(Control &c) {
        c.X = Expr().V;
        Comma();
        c.Y = Expr().V;
        Comma();
        c.Cx = Expr().V;
        Comma();
        c.Cy = Expr().V;
    }

    // Reads one control. The keyword's Shape says which operands follow and in what order; its
    // Atom and Style supply what the script does not spell out.
    void ParseControl(std::vector<Control> &controls) {
        const Token &kw = Next();
        if (kw.Type != Token::Identifier)
            Fail(kw.Where, "expected a control statement, found " + Spell(kw));
        struct Kind {
            const char *Name;
            uint16_t Atom;
            uint32_t Style;
            int Shape; // 0: text, id, rect; 1: id, rect; 2: ICON; 3: CONTROL
        };
        static const Kind kKinds[] = {
            {"LTEXT", 0x82, 0x0 | kWsGroup, 0},
            {"RTEXT", 0x82, 0x2 | kWsGroup, 0},
            {"CTEXT", 0x82, 0x1 | kWsGroup, 0},
            {"PUSHBUTTON", 0x80, 0x0 | kWsTabStop, 0},
            {"DEFPUSHBUTTON", 0x80, 0x1 | kWsTabStop, 0},
            {"PUSHBOX", 0x80, 0xA | kWsTabStop, 0},
            {"GROUPBOX", 0x80, 0x7, 0},
            {"CHECKBOX", 0x80, 0x2 | kWsTabStop, 0},
            {"AUTOCHECKBOX", 0x80, 0x3 | kWsTabStop, 0},
            {"RADIOBUTTON", 0x80, 0x4 | kWsTabStop, 0},
            {"AUTORADIOBUTTON", 0x80, 0x9 | kWsTabStop, 0},
            {"STATE3", 0x80, 0x5 | kWsTabStop, 0},
            {"AUTO3STATE", 0x80, 0x6 | kWsTabStop, 0},
            {"EDITTEXT", 0x81, 0x0 | kWsBorder | kWsTabStop, 1},
            {"COMBOBOX", 0x85, 0x1 | kWsTabStop, 1},
            {"LISTBOX", 0x83, 0x1 | kWsBorder, 1},
            {"SCROLLBAR", 0x84, 0x0, 1},
            {"ICON", 0x82, 0x3, 2},
            {"CONTROL", 0, 0, 3},
        };
        const Kind *kind = nullptr;
        for (const Kind &k : kKinds)
            if (Upper(kw.Text) == k.Name)
                kind = &k;
        if (kind == nullptr)
            Fail(kw.Where, "unknown control statement '" + kw.Text + "'");

        Control c;
        // The defaults that an explicit style is added to. LTEXT starts from 0x40000000 |
        // 0x10000000 | 0x00020000 = 0x50020000.
        uint32_t base = kWsChild | kWsVisible | kind->Style;
        c.Class = {Field::Ordinal, kind->Atom, {}};
        c.Title = {Field::Text, 0, {}};
        // Shape 1 controls have no text operand, so they start with the id and keep the empty
        // title.
        if (kind->Shape != 1) {
            c.Title = Title();
            Comma();
        }
        c.Id = Expr().V;
        Comma();
        if (kind->Shape == 3) {
            c.Class = WindowClass();
            Comma();
            // CONTROL names its style before the rectangle and starts from child and visible
            // alone; a tab stop must be written out.
            c.Style = Style(kWsChild | kWsVisible);
            Comma();
            Rectangle(c);
        } else if (kind->Shape == 2) {
            c.X = Expr().V;
            Comma();
            c.Y = Expr().V;
            // An icon's size may be left out and is then zero. A comma here always starts the
            // size, so a style can follow only when width and height are both given.
            if (Accept(",")) {
                c.Cx = Expr().V;
                Comma();
                c.Cy = Expr().V;
            }
            c.Style = base;
        } else {
            Rectangle(c);
            c.Style = base;
        }
        // For CONTROL the style is already read, so the next comma leads to the extended style.
        // For the others the first comma leads to the style and a second to the extended style:
        // with LTEXT, "NOT 0x20000, 0x20" after the rectangle gives style 0x50000000 and extended
        // style 0x20.
        bool more = kind->Shape == 3 || Accept(",");
        if (kind->Shape != 3 && more)
            c.Style = Style(base);
        if (more && Accept(",")) {
            c.ExStyle = Expr().V;
            if (Accept(","))
                c.HelpId = Expr().V;
        }
        controls.push_back(std::move(c));
    }

    // Reads the whole dialog before writing anything, because the header holds the final style and
    // the number of controls, both known only at the end.
    void Dialog(const Id &name, const Location &where) {
        MemoryFlags();
        uint32_t helpId = 0, exStyle = 0, style = kWsPopup | kWsBorder | kWsSysMenu;
        uint32_t rect[4];
        for (int k = 0; k < 4; ++k) {
            if (k > 0)
                Comma();
            rect[k] = Expr().V;
        }
        if (Accept(","))
            helpId = Expr().V;
        uint16_t language = language_;
        std::u16string caption, face;
        bool hasCaption = false, hasFont = false;
        uint16_t pointSize = 0, weight = 0;
        uint8_t italic = 0, charset = 1; // DEFAULT_CHARSET
        Field menu, windowClass;
        // Statements may come in any order, and a repeated one replaces the earlier value.
        while (!AtBegin()) {
            const Token &kw = Next();
            // A token that is no identifier gives an empty word, matches none of the branches and
            // ends in the error below.
            std::string word = kw.Type == Token::Identifier ? Upper(kw.Text) : "";
            if (word == "STYLE") {
                // Starts from 0, so a STYLE statement replaces the default style instead of adding
                // to it.
                style = Style(0);
            } else if (word == "EXSTYLE") {
                exStyle = Style(0);
            } else if (word == "CAPTION") {
                caption = Quoted("the caption").Str;
                hasCaption = true;
            } else if (word == "FONT") {
                pointSize = Word("point size");
                Comma();
                face = Quoted("the font's typeface").Str;
                hasFont = true;
                // Weight, italic and character set can be left out from the right; each can be
                // given only if the one before it is.
                if (Accept(",")) {
                    weight = Word("font weight");
                    if (Accept(",")) {
                        italic = static_cast<uint8_t>(Expr().V);
                        if (Accept(","))
                            charset = static_cast<uint8_t>(Expr().V);
                    }
                }
            } else if (word == "CLASS") {
                windowClass = Peek().Type == Token::String
                                  ? Field{Field::Text, 0, Next().Str}
                                  : Field{Field::Ordinal, Word("class"), {}};
            } else if (word == "MENU") {
                Id m = Name("menu");
                menu = m.IsString ? Field{Field::Text, 0, m.Text}
                                  : Field{Field::Ordinal, m.Number, {}};
            } else if (word == "LANGUAGE") {
                language = Language();
            } else if (word == "CHARACTERISTICS" || word == "VERSION") {
                Expr();
            } else {
                Fail(kw.Where, "unexpected " + Spell(kw) + " in the dialog's statements");
            }
        }
        Begin();
        std::vector<Control> controls;
        while (!AtEnd())
            ParseControl(controls);
        End();
        // Done after all statements, so that a STYLE coming after CAPTION or FONT does not wipe
        // these bits out.
        if (hasCaption)
            style |= kWsCaption;
        // The bit and the font data must go together: a reader uses the bit to decide whether font
        // fields follow the caption, and would take the wrong bytes for them if the two disagreed.
        if (hasFont)
            style |= kDsSetFont;
        else if (style & kDsSetFont)
            Fail(where, "DS_SETFONT without a FONT statement");
        if (controls.size() > 0xFFFF)
            Fail(where, "too many controls");

        Writer w;
        w.U16(1);      // dlgVer
        w.U16(0xFFFF); // signature of the extended template
        w.U32(helpId);
        w.U32(exStyle);
        w.U32(style);
        w.U16(static_cast<uint32_t>(controls.size()));
        for (uint32_t v : rect)
            w.U16(v);
        WriteField(w, menu);
        WriteField(w, windowClass);
        w.Text(caption);
        if (hasFont) {
            w.U16(pointSize);
            w.U16(weight);
            w.U8(italic);
            w.U8(charset);
            w.Text(face);
        }
        for (const Control &c : controls) {
            // Each control of an extended template starts on a 4-byte boundary. The texts before
            // it vary in length, so the padding has to be worked out every time.
            w.Align(4);
            w.U32(c.HelpId);
            w.U32(c.ExStyle);
            w.U32(c.Style);
            w.U16(c.X);
            w.U16(c.Y);
            w.U16(c.Cx);
            w.U16(c.Cy);
            w.U32(c.Id);
            WriteField(w, c.Class);
            WriteField(w, c.Title);
            w.U16(0); // no creation data
        }
        Add(Id::Ordinal(kRtDialog), name, language, std::move(w.Data), where);
    }

    // Options may be separated by commas or by blanks alone, and their flags add up. A comma with
    // no option after it is an error.
    void MenuOptions(MenuItem &item) {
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

    // Reads the items of one level and stops at END without consuming it; the caller that opened
    // the block closes it. Popups recurse.
    void MenuItems(std::vector<MenuItem> &items) {
        while (!AtEnd()) {
            const Token &kw = Next();
            MenuItem item;
            if (IsWord(kw, "MENUITEM")) {
                if (IsWord(Peek(), "SEPARATOR")) {
                    // A separator keeps the item's defaults, with no text or id.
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
                // An empty level would have no last item to carry the end flag, so a reader would
                // run on into whatever follows the popup.
                if (item.Children.empty())
                    Fail(kw.Where, "a POPUP needs at least one item");
                End();
            } else {
                Fail(kw.Where, "expected MENUITEM or POPUP, found " + Spell(kw));
            }
            items.push_back(std::move(item));
        }
    }

    void Menu(const Id &name, const Location &where) {
        MemoryFlags();
        uint16_t language = OptionalStatements();
        Begin();
        std::vector<MenuItem> items;
        MenuItems(items);
        End();
        // The top level needs an item to carry the end flag as well.
        if (items.empty())
            Fail(where, "a MENU needs at least one item");
        Writer w;
        w.U16(0); // version
        w.U16(0); // header size
        WriteMenuItems(w, items);
        Add(Id::Ordinal(kRtMenu), name, language, std::move(w.Data), where);
    }

    // Splits an icon file into one resource for each image and a group resource that lists them.
    // The script's name goes to the group; the images get numbers from nextIcon_.
    void Icon(const Id &name, const Location &where) {
        MemoryFlags();
        const Token &file = Quoted("the icon file's name");
        std::string fileName = Utf8(file.Str, file.Where);
        std::vector<uint8_t> bytes = ReadBytes(pp_.FindFile(fileName, file.Where), file.Where);
        // Little-endian reads without a bounds check: the caller must have made sure that the
        // bytes exist. Below, the size test stands first in the condition for this reason.
        auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8); };
        auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
        if (bytes.size() < 6 || u16(0) != 0 || u16(2) != 1)
            Fail(file.Where, "'" + fileName + "' is not an icon file");
        uint32_t count = u16(4);
        if (count == 0)
            Fail(file.Where, "'" + fileName + "' holds no image");
        // The file has a 6-byte header and 16 bytes for each image, so three images need at least
        // 54 bytes before any image data.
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
            // The sum is taken in size_t because offset and size are both 32-bit values from the
            // file and could wrap if added as such. This check must precede the copy below.
            if (size_t(offset) + size > bytes.size() || size == 0)
                Fail(file.Where, "image " + std::to_string(k + 1) + " of '" + fileName +
                                     "' lies outside the file");
            std::vector<uint8_t> image(bytes.begin() + offset, bytes.begin() + offset + size);
            // A bitmap image knows its planes and depth when the directory leaves them out.
            if ((planes == 0 || bits == 0) && size >= 16 && u32(offset) == 40) {
                // Offset 14 is the last word read, which is why the image must have at least 16
                // bytes. The leading 40 is the size of a BITMAPINFOHEADER, so an image in another
                // format, such as PNG, keeps the directory's values.
                planes = u16(offset + 12);
                bits = u16(offset + 14);
            }
            // Numbers run on through all the icons of the script, so images of different icons do
            // not collide.
            uint16_t id = nextIcon_++;
            group.U8(bytes[entry]);     // width
            group.U8(bytes[entry + 1]); // height
            group.U8(bytes[entry + 2]); // colours
            group.U8(0);
            group.U16(planes);
            group.U16(bits);
            group.U32(size);
            // The group's entry repeats the file's entry except at the end, where a 16-bit
            // resource number replaces the 32-bit file offset: 14 bytes instead of 16.
            group.U16(id);
            Add(Id::Ordinal(kRtIcon), Id::Ordinal(id), language_, std::move(image), where);
        }
        Add(Id::Ordinal(kRtGroupIcon), name, language_, std::move(group.Data), where);
    }

    // Reads the nodes of one level up to END, which the caller consumes. A BLOCK has children and
    // no value; a VALUE has a value and no children.
    void VersionChildren(std::vector<VersionNode> &nodes) {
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
                // Strings are joined into one text and numbers are packed one after another. VALUE
                // "Translation", 0x409, 1200 becomes two 16-bit words, 4 bytes in all; an L suffix
                // would make a number take four.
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
                // A node has a single type for its whole value, so the two cannot be mixed.
                if (strings && numbers)
                    Fail(kw.Where, "a VALUE holds either text or numbers");
                if (numbers) {
                    node.Type = 0;
                    node.Value = binary.Data;
                    node.ValueLength = static_cast<uint16_t>(binary.Size());
                } else if (strings) {
                    // Scripts often end a text with \0. Those are removed so that they do not add
                    // to the length counted below.
                    while (!text.empty() && text.back() == 0)
                        text.pop_back();
                    Writer w;
                    w.Text(text);
                    node.Value = w.Data;
                    // Counted in UTF-16 units with the terminator, not in bytes: "1.0" gives 4.
                    node.ValueLength = static_cast<uint16_t>(text.size() + 1);
                }
            } else {
                Fail(kw.Where, "expected BLOCK or VALUE, found " + Spell(kw));
            }
            nodes.push_back(std::move(node));
        }
    }

    void Version(const Id &name, const Location &where) {
        MemoryFlags();
        // The 13 values of VS_FIXEDFILEINFO. The first two are its signature and structure
        // version; those the script does not set stay zero.
        uint32_t fixed[13] = {0xFEEF04BD, 0x00010000};
        while (!AtBegin()) {
            const Token &kw = Next();
            std::string word = kw.Type == Token::Identifier ? Upper(kw.Text) : "";
            if (word == "FILEVERSION" || word == "PRODUCTVERSION") {
                uint32_t parts[4] = {};
                // One to four parts are accepted and the missing ones are zero.
                for (int k = 0; k < 4; ++k) {
                    if (k > 0 && !Accept(","))
                        break;
                    parts[k] = Word("version part");
                }
                int at = word == "FILEVERSION" ? 2 : 4;
                // Two parts share each value, the earlier in the high half: 1, 2, 3, 4 becomes
                // 0x00010002 and 0x00030004. This works because Word keeps each part within 16
                // bits.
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
        // Binary, so counted in bytes: 13 values of 4 bytes are 52.
        root.ValueLength = static_cast<uint16_t>(info.Size());
        VersionChildren(root.Children);
        End();
        Writer w;
        WriteVersionNode(w, root);
        Add(Id::Ordinal(kRtVersion), name, language_, std::move(w.Data), where);
    }

    // Takes the data from a file, copied byte for byte, or from an inline block. An empty block
    // gives a resource with no data.
    void Raw(const Id &type, const Id &name, const Location &where) {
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
                    // A wide string is written as UTF-16 units and a narrow one as its own bytes;
                    // no terminator is added, so a script that wants one must write it. The cast
                    // to unsigned char keeps bytes above 0x7F from being sign-extended.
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
                // Commas between the items are optional.
                Accept(",");
            }
            End();
        } else {
            Expected("a file name or BEGIN");
        }
        Add(type, name, language_, std::move(w.Data), where);
    }

    std::vector<Token> t_;
    // Index of the current token; it stops at End.
    size_t i_ = 0;
    Preprocessor &pp_;
    // Changed only by a LANGUAGE at the top level; the statements inside a resource use a local
    // copy.
    uint16_t language_ = kDefaultLanguage;
    uint16_t nextIcon_ = 1;
    // Language, then string id. Filled by StringTable and turned into resources at the end of
    // Parse.
    std::map<uint16_t, std::map<uint16_t, StringEntry>> strings_;
    std::vector<Resource> out_;
};

} // namespace

// The preprocessor has read the whole script before parsing starts, so its errors come ahead of
// any from the parser.
std::vector<Resource> ParseScript(const std::filesystem::path &script, Preprocessor &pp) {
    ScriptParser parser(pp.Run(script), pp);
    return parser.Parse();
}

} // namespace rc
