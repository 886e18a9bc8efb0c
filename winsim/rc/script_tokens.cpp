// The script parser's reading: tokens, numbers and their expressions, styles, languages and
// names.
#include "script_parser.h"

#include <text/case.h>

namespace rc::script {

const Token &ScriptParser::Peek() const {
    return t_[i_];
}

const Token &ScriptParser::Next() {
    const Token &tok = t_[i_];
    if (tok.Type != Token::End)
        ++i_;
    return tok;
}

bool ScriptParser::IsWord(const Token &tok, const char *word) {
    return tok.Type == Token::Identifier && Upper(tok.Text) == word;
}

bool ScriptParser::IsPunct(const Token &tok, const char *p) {
    return tok.Type == Token::Punct && tok.Text == p;
}

std::string ScriptParser::Spell(const Token &tok) {
    return tok.Type == Token::End ? "end of file" : "'" + tok.Text + "'";
}

void ScriptParser::Expected(const std::string &what) const {
    Fail(Peek().Where, "expected " + what + ", found " + Spell(Peek()));
}

bool ScriptParser::Accept(const char *p) {
    if (!IsPunct(Peek(), p))
        return false;
    Next();
    return true;
}

void ScriptParser::Comma() {
    if (!Accept(","))
        Expected("','");
}

bool ScriptParser::AtBegin() const {
    return IsWord(Peek(), "BEGIN") || IsPunct(Peek(), "{");
}

bool ScriptParser::AtEnd() const {
    return IsWord(Peek(), "END") || IsPunct(Peek(), "}");
}

void ScriptParser::Begin() {
    if (!AtBegin())
        Expected("BEGIN");
    Next();
}

void ScriptParser::End() {
    if (!AtEnd())
        Expected("END");
    Next();
}

const Token &ScriptParser::Quoted(const char *what) {
    if (Peek().Type != Token::String)
        Expected(what);
    return Next();
}

void ScriptParser::MemoryFlags() {
    for (bool more = true; more;) {
        more = false;
        for (const char *flag : kMemoryFlags)
            if (IsWord(Peek(), flag)) {
                Next();
                more = true;
            }
    }
}

Value ScriptParser::Expr() {
    return Or();
}

Value ScriptParser::Or() {
    Value v = And();
    while (Accept("|")) {
        Value r = And();
        v = {v.V | r.V, v.Long || r.Long};
    }
    return v;
}

Value ScriptParser::And() {
    Value v = Add();
    while (Accept("&")) {
        Value r = Add();
        v = {v.V & r.V, v.Long || r.Long};
    }
    return v;
}

Value ScriptParser::Add() {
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

Value ScriptParser::Mul() {
    Value v = Unary();
    for (;;) {
        if (IsPunct(Peek(), "*") || IsPunct(Peek(), "/")) {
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

Value ScriptParser::Unary() {
    if (Accept("-")) {
        Value v = Unary();
        return {0u - v.V, v.Long};
    }
    if (Accept("+"))
        return Unary();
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
    if (Peek().Type == Token::Identifier)
        Fail(Peek().Where, "undefined symbol '" + Peek().Text + "'");
    Expected("a number");
}

uint32_t ScriptParser::Style(uint32_t value) {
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

uint16_t ScriptParser::Word(const char *what) {
    Location where = Peek().Where;
    Value v = Expr();
    if (v.V > 0xFFFF)
        Fail(where, std::string(what) + " " + std::to_string(v.V) + " does not fit 16 bits");
    return static_cast<uint16_t>(v.V);
}

uint16_t ScriptParser::Language() {
    uint32_t primary = Expr().V;
    Comma();
    uint32_t sub = Expr().V;
    return static_cast<uint16_t>((sub << 10) | (primary & 0x3FF));
}

Id ScriptParser::Name(const char *what) {
    if (Peek().Type == Token::String)
        return Id::String(Next().Str);
    if (Peek().Type == Token::Identifier && !IsWord(Peek(), "NOT")) {
        const Token &word = Next();
        return Id::String(Utf16(word.Text, word.Where));
    }
    return Id::Ordinal(Word(what));
}

} // namespace rc::script
