// DIALOGEX resources: the dialog's statements and its controls, written as an extended dialog
// template.
#include "script_parser.h"

#include <text/case.h>

namespace rc::script {

namespace {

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

} // namespace

Field ScriptParser::Title() {
    if (Peek().Type == Token::String)
        return {Field::Text, 0, Next().Str};
    if (Peek().Type == Token::Identifier && !IsWord(Peek(), "NOT")) {
        const Token &word = Next();
        return {Field::Text, 0, Upper(Utf16(word.Text, word.Where))};
    }
    return {Field::Ordinal, Word("control text"), {}};
}

Field ScriptParser::WindowClass() {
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

void ScriptParser::Rectangle(Control &c) {
    c.X = Expr().V;
    Comma();
    c.Y = Expr().V;
    Comma();
    c.Cx = Expr().V;
    Comma();
    c.Cy = Expr().V;
}

void ScriptParser::ParseControl(std::vector<Control> &controls) {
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
    uint32_t base = kWsChild | kWsVisible | kind->Style;
    c.Class = {Field::Ordinal, kind->Atom, {}};
    c.Title = {Field::Text, 0, {}};
    if (kind->Shape != 1) {
        c.Title = Title();
        Comma();
    }
    c.Id = Expr().V;
    Comma();
    if (kind->Shape == 3) {
        c.Class = WindowClass();
        Comma();
        c.Style = Style(kWsChild | kWsVisible);
        Comma();
        Rectangle(c);
    } else if (kind->Shape == 2) {
        c.X = Expr().V;
        Comma();
        c.Y = Expr().V;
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

void ScriptParser::Dialog(const Id &name, const Location &where) {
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
    while (!AtBegin()) {
        const Token &kw = Next();
        std::string word = kw.Type == Token::Identifier ? Upper(kw.Text) : "";
        if (word == "STYLE") {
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
            if (Accept(",")) {
                weight = Word("font weight");
                if (Accept(",")) {
                    italic = static_cast<uint8_t>(Expr().V);
                    if (Accept(","))
                        charset = static_cast<uint8_t>(Expr().V);
                }
            }
        } else if (word == "CLASS") {
            windowClass = Peek().Type == Token::String ? Field{Field::Text, 0, Next().Str}
                                                       : Field{Field::Ordinal, Word("class"), {}};
        } else if (word == "MENU") {
            Id m = Name("menu");
            menu = m.IsString ? Field{Field::Text, 0, m.Text} : Field{Field::Ordinal, m.Number, {}};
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
    if (hasCaption)
        style |= kWsCaption;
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

} // namespace rc::script
