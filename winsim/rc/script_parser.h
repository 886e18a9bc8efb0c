// The resource script parser, in three parts: reading tokens, numbers, styles and names
// (script_tokens.cpp), dialogs and their controls (script_dialog.cpp), and the script's other
// statements and resources (script.cpp).
#pragma once

#include "script.h"

#include <map>

namespace rc::script {

constexpr uint32_t kWsPopup = 0x80000000, kWsChild = 0x40000000, kWsVisible = 0x10000000;
constexpr uint32_t kWsCaption = 0x00C00000, kWsBorder = 0x00800000, kWsSysMenu = 0x00080000;
constexpr uint32_t kWsGroup = 0x00020000, kWsTabStop = 0x00010000, kDsSetFont = 0x40;
constexpr uint16_t kMfGrayed = 0x1, kMfDisabled = 0x2, kMfChecked = 0x8, kMfPopup = 0x10,
                   kMfMenuBarBreak = 0x20, kMfMenuBreak = 0x40, kMfEnd = 0x80, kMfHelp = 0x4000;
constexpr uint16_t kDefaultLanguage = 0x0409; // what the resource compiler assumes by default

struct Value {
    uint32_t V = 0;
    bool Long = false;
};

// A dialog's menu, class or a control's class or text: nothing, an ordinal or a string.
struct Field {
    enum Kind { None, Ordinal, Text } Type = None;
    uint16_t Number = 0;
    std::u16string Str;
};

struct Control {
    uint32_t HelpId = 0, ExStyle = 0, Style = 0, Id = 0;
    uint32_t X = 0, Y = 0, Cx = 0, Cy = 0;
    Field Class, Title;
};

struct MenuItem {
    uint16_t Flags = 0, Id = 0;
    std::u16string Text;
    bool Popup = false;
    std::vector<MenuItem> Children;
};

struct VersionNode {
    std::u16string Key;
    uint16_t Type = 1; // 1 text, 0 binary
    std::vector<uint8_t> Value;
    uint16_t ValueLength = 0;
    std::vector<VersionNode> Children;
};

struct StringEntry {
    std::u16string Text;
    Location Where;
};

inline constexpr const char *kMemoryFlags[] = {"PRELOAD",     "LOADONCALL", "MOVEABLE",
                                               "FIXED",       "PURE",       "IMPURE",
                                               "DISCARDABLE", "SHARED",     "NONSHARED"};

class ScriptParser {
public:
    ScriptParser(std::vector<Token> tokens, Preprocessor &pp) : t_(std::move(tokens)), pp_(pp) {}

    std::vector<Resource> Parse();

private:
    // Tokens (script_tokens.cpp).
    const Token &Peek() const;
    const Token &Next();
    static bool IsWord(const Token &tok, const char *word);
    static bool IsPunct(const Token &tok, const char *p);
    static std::string Spell(const Token &tok);
    [[noreturn]] void Expected(const std::string &what) const;
    bool Accept(const char *p);
    void Comma();
    bool AtBegin() const;
    bool AtEnd() const;
    void Begin();
    void End();
    const Token &Quoted(const char *what);
    void MemoryFlags();

    // Numbers: | & + - * / ~ and unary -, NOT, parentheses; an L suffix makes a value 32-bit
    // where a script distinguishes (version values, inline data).
    Value Expr();
    Value Or();
    Value And();
    Value Add();
    Value Mul();
    Value Unary();
    // A style: each term is added to the running value, and "NOT term" takes it out again, so
    // that "NOT WS_TABSTOP" removes a control's default.
    uint32_t Style(uint32_t value);
    uint16_t Word(const char *what);
    uint16_t Language();

    // A resource's name or type: a string, a name that is no symbol, or a number.
    Id Name(const char *what);

    // Resources (script.cpp).
    void Add(Id type, Id name, uint16_t language, std::vector<uint8_t> data, const Location &where);
    void ParseResource();

    // The statements a string table or a menu may have before BEGIN; returns its language.
    uint16_t OptionalStatements();
    void StringTable();

    // Dialogs (script_dialog.cpp).
    Field Title();
    Field WindowClass();
    void Rectangle(Control &c);
    void ParseControl(std::vector<Control> &controls);
    void Dialog(const Id &name, const Location &where);

    // Menus, icons, version information, raw data (script.cpp).
    void MenuOptions(MenuItem &item);
    void MenuItems(std::vector<MenuItem> &items);
    void Menu(const Id &name, const Location &where);
    void Icon(const Id &name, const Location &where);
    void VersionChildren(std::vector<VersionNode> &nodes);
    void Version(const Id &name, const Location &where);
    void Raw(const Id &type, const Id &name, const Location &where);

    std::vector<Token> t_;
    size_t i_ = 0;
    Preprocessor &pp_;
    uint16_t language_ = kDefaultLanguage;
    uint16_t nextIcon_ = 1;
    std::map<uint16_t, std::map<uint16_t, StringEntry>> strings_;
    std::vector<Resource> out_;
};

} // namespace rc::script
