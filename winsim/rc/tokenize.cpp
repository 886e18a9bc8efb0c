// The script's lexer: a line's text into tokens (identifiers, C's numbers with their suffixes,
// narrow and wide strings with their escapes, punctuation).
#include "preprocessor.h"

#include <cctype>

namespace rc {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool IdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::vector<Token> Preprocessor::Tokenize(const std::string &text, const Location &where) const {
    std::vector<Token> out;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        Token tok;
        tok.Where = where;
        bool wide = c == 'L' && i + 1 < text.size() && text[i + 1] == '"';
        if (c == '"' || wide) {
            tok.Type = Token::String;
            tok.Wide = wide;
            i += wide ? 2 : 1;
            // Literal text is UTF-8 and converts; an escape gives one unit of its value, in a
            // narrow string a byte that stands for U+0000-U+00FF.
            std::string pending; // literal text not yet added to Str and Bytes
            auto flush = [&] {
                tok.Str += Utf16(pending, where);
                if (!wide)
                    tok.Bytes += pending;
                pending.clear();
            };
            auto unit = [&](uint32_t v) {
                flush();
                tok.Str += static_cast<char16_t>(wide ? v : v & 0xFF);
                if (!wide)
                    tok.Bytes += static_cast<char>(v);
            };
            bool closed = false;
            while (i < text.size()) {
                char ch = text[i];
                if (ch == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        pending += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                if (ch != '\\' || i + 1 >= text.size()) {
                    pending += ch;
                    ++i;
                    continue;
                }
                char e = text[i + 1];
                i += 2;
                switch (e) {
                    case 'n':
                        unit('\n');
                        break;
                    case 't':
                        unit('\t');
                        break;
                    case 'r':
                        unit('\r');
                        break;
                    case 'a':
                        unit('\a');
                        break;
                    case 'b':
                        unit('\b');
                        break;
                    case 'f':
                        unit('\f');
                        break;
                    case 'v':
                        unit('\v');
                        break;
                    case '\\':
                        unit('\\');
                        break;
                    case '"':
                        unit('"');
                        break;
                    case '\'':
                        unit('\'');
                        break;
                    case 'x':
                    case 'X': {
                        uint32_t v = 0;
                        int digits = 0, most = wide ? 4 : 2;
                        while (digits < most && i < text.size() && HexDigit(text[i]) >= 0) {
                            v = v * 16 + static_cast<uint32_t>(HexDigit(text[i++]));
                            ++digits;
                        }
                        if (digits == 0)
                            Fail(where, "\\x escape without hexadecimal digits");
                        unit(v);
                        break;
                    }
                    default:
                        if (e >= '0' && e <= '7') {
                            uint32_t v = static_cast<uint32_t>(e - '0');
                            for (int k = 0;
                                 k < 2 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++k)
                                v = v * 8 + static_cast<uint32_t>(text[i++] - '0');
                            unit(v);
                        } else {
                            // Not an escape: both characters stand.
                            pending += '\\';
                            pending += e;
                        }
                }
            }
            if (!closed)
                Fail(where, "missing closing quote in string");
            flush();
            tok.Text = "\"" + Shown(tok.Str) + "\"";
        } else if (IdentStart(c)) {
            size_t start = i;
            while (i < text.size() && IdentChar(text[i]))
                ++i;
            tok.Type = Token::Identifier;
            tok.Text = text.substr(start, i - start);
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t start = i;
            while (i < text.size() && IdentChar(text[i]))
                ++i;
            tok.Type = Token::Number;
            tok.Text = text.substr(start, i - start);
            std::string s = tok.Text;
            size_t end = s.size();
            while (end > 0 && (s[end - 1] == 'L' || s[end - 1] == 'l' || s[end - 1] == 'U' ||
                               s[end - 1] == 'u')) {
                if (s[end - 1] == 'L' || s[end - 1] == 'l')
                    tok.Long = true;
                --end;
            }
            s = s.substr(0, end);
            unsigned long long v = 0;
            bool ok = !s.empty();
            if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
                for (size_t k = 2; k < s.size() && ok; ++k) {
                    ok = HexDigit(s[k]) >= 0;
                    v = v * 16 + static_cast<unsigned>(std::max(HexDigit(s[k]), 0));
                }
            } else {
                for (char d : s) {
                    ok = ok && std::isdigit(static_cast<unsigned char>(d));
                    v = v * 10 + static_cast<unsigned>(d - '0');
                }
            }
            if (!ok || v > 0xFFFFFFFFull)
                Fail(where, "invalid number '" + tok.Text + "'");
            tok.Value = static_cast<uint32_t>(v);
        } else if (c == '\'' && i + 2 < text.size() && text[i + 2] == '\'') {
            tok.Type = Token::Number;
            tok.Text = text.substr(i, 3);
            tok.Value = static_cast<unsigned char>(text[i + 1]);
            i += 3;
        } else {
            static const char *kPairs[] = {"&&", "||", "==", "!=", "<=", ">=", "<<", ">>"};
            tok.Type = Token::Punct;
            for (const char *p : kPairs)
                if (text.compare(i, 2, p) == 0)
                    tok.Text = p;
            if (tok.Text.empty()) {
                if (std::string(",|&+-*/%()[]{}~!<>^?:;=.#").find(c) == std::string::npos)
                    Fail(where, std::string("unexpected character '") + c + "'");
                tok.Text = std::string(1, c);
            }
            i += tok.Text.size();
        }
        out.push_back(std::move(tok));
    }
    return out;
}

} // namespace rc
