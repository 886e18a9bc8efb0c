/*
 * Turns a resource script and the files it includes into one flat list of tokens, with
 * conditionals settled and macros replaced. Run starts ReadFile, which strips comments, joins
 * continued lines and hands each line either to Directive or to Tokenize and Expand. Directive
 * changes the macro table and the conditional stack and calls ReadFile again for an include, so
 * macros carry over between files while conditionals and block comments must close in the file
 * that opened them. An include of a known system header opens no file and defines built-in symbols
 * instead. Files that are read, and those FindFile finds, are gathered in dependencies_.
 */
#include "preprocessor.h"

#include "system_symbols.h"

#include <text/case.h>

#include <algorithm>
#include <cctype>

namespace rc {

namespace {

// One limit for nested includes and for nested macros. Both counts start at 0 and are tested with
// >, so depth 32 passes and 33 stops. Without it a file that includes itself would recurse until
// the stack ran out.
constexpr int kMaxDepth = 32;

// The cast is needed because bytes of UTF-8 text above 0x7F can be negative as char, and
// std::isalpha is undefined for such values.
bool IdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    // A string of blanks has no first character to keep; going on with npos would make substr
    // throw.
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Removes comments; a block comment may go on over lines.
std::string StripComments(const std::string &line, bool &inBlock) {
    // The caller keeps inBlock from line to line: it is true on entry when an earlier line left a
    // block comment open.
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        if (inBlock) {
            size_t end = line.find("*/", i);
            if (end == std::string::npos)
                return out;
            inBlock = false;
            out += ' ';
            i = end + 2;
        } else if (line[i] == '"') {
            // A string is copied whole, so comment marks inside it stand, as in "a//b". A
            // backslash takes the next character with it, so an escaped quote does not end the
            // string.
            size_t j = i + 1;
            while (j < line.size() && line[j] != '"')
                j += line[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, line.size());
            out += line.substr(i, j - i);
            i = j;
        } else if (line.compare(i, 2, "//") == 0) {
            return out;
        } else if (line.compare(i, 2, "/*") == 0) {
            inBlock = true;
            i += 2;
        } else {
            out += line[i++];
        }
    }
    return out;
}

// Include paths are written Windows' way.
std::string HostName(std::string name) {
    // A run of backslashes becomes one slash, so both res\a.ico and the doubled res\\a.ico give
    // res/a.ico. Slashes already there are kept.
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\') {
            out += '/';
            while (i + 1 < name.size() && name[i + 1] == '\\')
                ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The #if expression: C's operators on 64-bit values.
class ConditionParser {
public:
    // Holds the tokens by reference, so the vector must outlive the parser. EvaluateCondition
    // builds the parser and calls Parse in one expression.
    ConditionParser(const std::vector<Token> &tokens, const Location &where)
        : t_(tokens), where_(where) {}

    long long Parse() {
        long long v = Conditional();
        // Conditional stops at the first token it cannot use. Without this test "1 2" would pass
        // as 1.
        if (i_ < t_.size())
            Fail(where_, "unexpected '" + t_[i_].Text + "' in #if expression");
        return v;
    }

private:
    bool Is(const char *punct) const {
        return i_ < t_.size() && t_[i_].Type == Token::Punct && t_[i_].Text == punct;
    }
    long long Conditional() {
        long long c = Binary(0);
        if (!Is("?"))
            return c;
        ++i_;
        // Both branches recurse into Conditional, so the operator groups to the right: a ? b : c ?
        // d : e reads as a ? b : (c ? d : e). Both are evaluated whichever is chosen, since
        // parsing and evaluating are one step here.
        long long a = Conditional();
        if (!Is(":"))
            Fail(where_, "expected ':' in #if expression");
        ++i_;
        long long b = Conditional();
        return c ? a : b;
    }
    // The index of the row is the level: 0 for ||, which binds loosest, up to 9 for * / %. Text
    // that is no binary operator gives -1, which matches no level and so ends the loop in Binary.
    // A new row also means changing the 10 here and in Binary.
    static int Precedence(const std::string &op) {
        static const char *levels[][4] = {{"||"},
                                          {"&&"},
                                          {"|"},
                                          {"^"},
                                          {"&"},
                                          {"==", "!="},
                                          {"<", ">", "<=", ">="},
                                          {"<<", ">>"},
                                          {"+", "-"},
                                          {"*", "/", "%"}};
        for (int level = 0; level < 10; ++level)
            for (const char *o : levels[level])
                if (o != nullptr && op == o)
                    return level;
        return -1;
    }
    // Precedence climbing: each level reads its operands from the next tighter one and loops over
    // its own operators, so equal operators group to the left. 10 - 4 - 3 gives 6 and then 3; in 1
    // + 2 * 3 level 8 reads 1, and level 9 has already made 6 of the right side when + is applied.
    long long Binary(int level) {
        if (level == 10)
            return Unary();
        long long left = Binary(level + 1);
        while (i_ < t_.size() && t_[i_].Type == Token::Punct && Precedence(t_[i_].Text) == level) {
            std::string op = t_[i_++].Text;
            long long right = Binary(level + 1);
            if ((op == "/" || op == "%") && right == 0)
                Fail(where_, "division by zero in #if expression");
            // The shift count is masked because C++ leaves a shift by 64 or more undefined; 1 <<
            // 65 is taken as 1 << 1, which is 2. Comparisons and logical operators give 1 or 0.
            left = op == "||"   ? (left || right)
                   : op == "&&" ? (left && right)
                   : op == "|"  ? (left | right)
                   : op == "^"  ? (left ^ right)
                   : op == "&"  ? (left & right)
                   : op == "==" ? (left == right)
                   : op == "!=" ? (left != right)
                   : op == "<"  ? (left < right)
                   : op == ">"  ? (left > right)
                   : op == "<=" ? (left <= right)
                   : op == ">=" ? (left >= right)
                   : op == "<<" ? (left << (right & 63))
                   : op == ">>" ? (left >> (right & 63))
                   : op == "+"  ? (left + right)
                   : op == "-"  ? (left - right)
                   : op == "*"  ? (left * right)
                   : op == "/"  ? (left / right)
                                : (left % right);
        }
        return left;
    }
    // Takes one operand with its prefix operators. The recursion reads prefixes from the inside
    // out, so !!5 becomes !0 and then 1, and a parenthesis starts again at the loosest level.
    long long Unary() {
        if (i_ >= t_.size())
            Fail(where_, "#if expression ends too early");
        const Token &tok = t_[i_++];
        if (tok.Type == Token::Number)
            return tok.Value;
        if (tok.Type == Token::Punct) {
            if (tok.Text == "!")
                return !Unary();
            if (tok.Text == "~")
                return ~Unary();
            if (tok.Text == "-")
                return -Unary();
            if (tok.Text == "+")
                return Unary();
            if (tok.Text == "(") {
                long long v = Conditional();
                if (!Is(")"))
                    Fail(where_, "expected ')' in #if expression");
                ++i_;
                return v;
            }
        }
        Fail(where_, "unexpected '" + tok.Text + "' in #if expression");
    }

    const std::vector<Token> &t_;
    Location where_;
    size_t i_ = 0;
};

} // namespace

// Finds a path whatever case its parts are written in, for file systems that tell case apart. The
// path as written wins if it exists. The result need not exist: a part without a match is kept as
// written, so the caller must test what it gets, as Search does.
std::filesystem::path FindNoCase(const std::filesystem::path &path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return path;
    std::filesystem::path found = path.root_path();
    for (const auto &part : path.relative_path()) {
        std::filesystem::path next = found / part;
        if (!std::filesystem::exists(next, ec)) {
            // A relative path starts with nothing found yet, so the current directory is listed.
            // The match is still joined to `found`, which keeps "./" out of the result:
            // Res/App.ico can become res/app.ico.
            std::filesystem::path dir = found.empty() ? "." : found;
            // With the error code, a directory that is missing or cannot be opened gives an empty
            // loop and no exception here.
            for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
                if (winsim::text::EqualNoCase(entry.path().filename().string(), part.string())) {
                    next = found / entry.path().filename();
                    break;
                }
        }
        found = next;
    }
    return found;
}

Preprocessor::Preprocessor(std::vector<std::filesystem::path> includeDirs)
    : includeDirs_(std::move(includeDirs)) {
    // Both are plain macros with the body 1, so they serve #ifdef and #if alike, and a script can
    // undefine them.
    macros_["RC_INVOKED"] = Macro{"1", false, {}};
    macros_["_WIN32"] = Macro{"1", false, {}};
}

std::vector<Token> Preprocessor::Run(const std::filesystem::path &script) {
    // Search looks in this directory for relative names, so FindFile depends on it once the script
    // has been run.
    scriptDir_ = script.parent_path();
    out_.clear();
    ReadFile(script, true, 0, Location{script.string(), 0});
    Token end;
    end.Type = Token::End;
    end.Text = "end of file";
    // The end token takes the place of the last real token, so an error about input that stops too
    // early can point at a line that exists.
    end.Where = out_.empty() ? Location{script.string(), 1} : out_.back().Where;
    out_.push_back(end);
    return std::move(out_);
}

void Preprocessor::DefineSystemSymbols() {
    // Done once only: a second system header must not bring back a symbol the script has undefined
    // in between.
    if (systemSymbols_)
        return;
    systemSymbols_ = true;
    // try_emplace leaves an existing entry alone, so a macro the script defined before the include
    // keeps its value.
    for (const SystemSymbol &s : kSystemSymbols)
        macros_.try_emplace(s.Name, Macro{s.Value, false, {}});
}

// Tries the directories in order and returns the first regular file, or an empty path if there is
// none. `first` is the directory of the including file; FindFile passes null because it has no
// including file to start from.
std::filesystem::path Preprocessor::Search(const std::string &name,
                                           const std::filesystem::path *first) const {
    std::filesystem::path wanted = HostName(name);
    std::vector<std::filesystem::path> candidates;
    if (wanted.is_absolute()) {
        candidates.push_back(wanted);
    } else {
        if (first != nullptr)
            candidates.push_back(*first / wanted);
        candidates.push_back(scriptDir_ / wanted);
        for (const auto &dir : includeDirs_)
            candidates.push_back(dir / wanted);
    }
    std::error_code ec;
    for (const auto &c : candidates) {
        std::filesystem::path found = FindNoCase(c);
        // A directory of the wanted name does not count, and the search goes on to the next
        // candidate.
        if (std::filesystem::is_regular_file(found, ec))
            return found;
    }
    return {};
}

std::filesystem::path Preprocessor::Resolve(const std::string &name,
                                            const std::filesystem::path &from,
                                            const Location &where) {
    // No dependency is recorded here, as ReadFile does that for the file it is then given.
    std::filesystem::path found = Search(name, &from);
    if (found.empty())
        Fail(where, "cannot open include file '" + name + "'");
    return found;
}

std::filesystem::path Preprocessor::FindFile(const std::string &name, const Location &from) {
    std::filesystem::path found = Search(name, nullptr);
    if (found.empty())
        Fail(from, "cannot find file '" + name + "'");
    // Callers open this file themselves, so it never passes through ReadFile and must be recorded
    // here.
    dependencies_.insert(std::filesystem::absolute(found));
    return found;
}

void Preprocessor::ReadFile(const std::filesystem::path &file, bool tokens, int depth,
                            const Location &from) {
    if (depth > kMaxDepth)
        Fail(from, "#include nested too deeply");
    std::vector<std::string> lines = ReadLines(file, from);
    dependencies_.insert(std::filesystem::absolute(file));
    // The stack and inBlock belong to this one file. An included file starts with both empty, and
    // cannot close an #if of the file that includes it.
    std::vector<Conditional> stack;
    bool inBlock = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Taken before lines are joined, so everything on a continued line is reported at its
        // first line.
        Location where{file.string(), static_cast<int>(i + 1)};
        std::string text = StripComments(lines[i], inBlock);
        // Comments are stripped before the backslash is looked for, and inBlock is passed on to
        // each joined line. On the last line of the file there is nothing to join, so a backslash
        // there stays in the text.
        while (!text.empty() && text.back() == '\\' && i + 1 < lines.size()) {
            text.pop_back();
            text += StripComments(lines[++i], inBlock);
        }
        std::string trimmed = Trim(text);
        if (!trimmed.empty() && trimmed[0] == '#') {
            // Directives go through even in a skipped branch, because Directive has to count
            // nested #if and #endif to find where the branch ends.
            Directive(trimmed.substr(1), file, tokens, depth, where, stack);
            continue;
        }
        bool active = stack.empty() || stack.back().Active;
        if (!active || !tokens)
            continue;
        for (const Token &tok : Tokenize(text, where)) {
            // A fresh set for each token: the names being expanded matter only inside one
            // expansion.
            std::set<std::string> expanding;
            Expand(tok, out_, expanding, 0);
        }
    }
    if (!stack.empty())
        Fail(stack.back().Where, "unterminated conditional: #endif missing");
    if (inBlock)
        Fail(Location{file.string(), static_cast<int>(lines.size())}, "unterminated comment");
}

void Preprocessor::Directive(const std::string &text, const std::filesystem::path &file,
                             bool tokens, int depth, const Location &where,
                             std::vector<Conditional> &stack) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    size_t start = i;
    while (i < text.size() && IdentChar(text[i]))
        ++i;
    std::string word = text.substr(start, i - start);
    std::string rest = Trim(text.substr(i));
    bool active = stack.empty() || stack.back().Active;

    // Takes the name at the start of `rest` and refuses one that is missing or starts with a
    // digit. The name ends at the first other character, so for A(x) it is A.
    auto firstName = [&](const char *directive) {
        size_t n = 0;
        while (n < rest.size() && IdentChar(rest[n]))
            ++n;
        if (n == 0 || !IdentStart(rest[0]))
            Fail(where, std::string("#") + directive + " needs a name");
        return rest.substr(0, n);
    };

    if (word == "if" || word == "ifdef" || word == "ifndef") {
        if (!active) {
            // A conditional inside a skipped branch is pushed only to be matched with its #endif.
            // Its parent counts as inactive, so no #elif or #else can switch it on, and its
            // expression is not evaluated, so a fault in it does no harm.
            stack.push_back({false, true, false, false, where});
            return;
        }
        bool value;
        if (word == "if")
            value = EvaluateCondition(rest, where) != 0;
        else
            value = (macros_.count(firstName(word.c_str())) != 0) == (word == "ifdef");
        stack.push_back({true, value, value, false, where});
        return;
    }
    if (word == "elif" || word == "else" || word == "endif") {
        if (stack.empty())
            Fail(where, "#" + word + " without #if");
        Conditional &c = stack.back();
        if (word == "endif") {
            stack.pop_back();
            return;
        }
        if (c.SawElse)
            Fail(where, "#" + word + " after #else");
        if (word == "else") {
            c.SawElse = true;
            // Taken records whether a branch has been chosen already. With #if 0, #elif 1, #else
            // it is false, then true, so the #else stays off.
            c.Active = c.ParentActive && !c.Taken;
            c.Taken = true;
        } else if (c.ParentActive && !c.Taken) {
            // Evaluated only while no branch has been taken, so an #elif after the chosen one may
            // hold an expression that would fail.
            c.Active = EvaluateCondition(rest, where) != 0;
            c.Taken = c.Active;
        } else {
            c.Active = false;
        }
        return;
    }
    if (!active)
        return;

    if (word == "include") {
        // Finds the closing mark that belongs to the opening one; 0 means neither form was used.
        // After that, quotes and angle brackets are searched for in the same way.
        char close = rest.empty() ? 0 : rest[0] == '"' ? '"' : rest[0] == '<' ? '>' : 0;
        size_t end = close ? rest.find(close, 1) : std::string::npos;
        if (end == std::string::npos)
            Fail(where, "#include expects \"file\" or <file>");
        std::string name = rest.substr(1, end - 1);
        // Only the file name is compared, without case, so a directory in front of a system header
        // makes no difference.
        std::string base = std::filesystem::path(HostName(name)).filename().string();
        for (const char *header : kSystemHeaders)
            if (winsim::text::EqualNoCase(base, header)) {
                DefineSystemSymbols();
                return;
            }
        // The including file's own directory goes first, ahead of the script's directory and the
        // include directories.
        std::filesystem::path found = Resolve(name, file.parent_path(), where);
        std::string ext = found.extension().string();
        bool header = false;
        for (const char *source : {".h", ".hh", ".hpp", ".hxx", ".c", ".inl"})
            header = header || winsim::text::EqualNoCase(ext, source);
        // Files with a C or C++ extension give their directives but no tokens, so their
        // declarations do not reach the script. The flag is passed down: whatever such a header
        // includes gives no tokens either, even a script.
        ReadFile(found, tokens && !header, depth + 1, where);
    } else if (word == "define") {
        std::string name = firstName("define");
        std::string after = rest.substr(name.size());
        Macro m;
        m.Where = where;
        // As in C, only a parenthesis right after the name makes a macro take arguments: A(x)
        // does, while A (1) has the body (1). Defining one is allowed, because headers do it;
        // Expand refuses its use.
        m.FunctionLike = !after.empty() && after[0] == '(';
        m.Body = Trim(after);
        // A later definition replaces an earlier one without complaint. The body is kept as text
        // and tokenized at each use, so a body that is not valid here costs nothing until it is
        // used.
        macros_[name] = m;
    } else if (word == "undef") {
        macros_.erase(firstName("undef"));
    } else if (word == "pragma") {
        if (winsim::text::EqualNoCase(std::string_view(rest).substr(0, 9), "code_page")) {
            size_t open = rest.find('('), close = rest.find(')');
            std::string page =
                open != std::string::npos && close != std::string::npos && close > open
                    ? Trim(rest.substr(open + 1, close - open - 1))
                    : std::string();
            if (page != "65001")
                Fail(where, "code page '" + page +
                                "' is not supported: scripts are read as UTF-8, "
                                "#pragma code_page(65001)");
        }
        // Other pragmas (once, …) mean nothing to resources.
    } else if (word == "error") {
        Fail(where, "#error " + rest);
    } else if (word == "line" || word.empty()) {
        // Nothing to do.
    } else {
        Fail(where, "unknown preprocessor directive #" + word);
    }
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
        // Tested before names are, because L is also a letter that can start one.
        bool wide = c == 'L' && i + 1 < text.size() && text[i + 1] == '"';
        if (c == '"' || wide) {
            tok.Type = Token::String;
            tok.Wide = wide;
            i += wide ? 2 : 1;
            // Literal text is UTF-8 and converts; an escape gives one unit of its value, in a
            // narrow string a byte that stands for U+0000-U+00FF.
            std::string pending; // literal text not yet added to Str and Bytes
            // Str holds the text as UTF-16 and Bytes, for narrow strings only, as the bytes of the
            // script. Literal text is gathered first because one character may take several bytes,
            // and converting them singly would fail.
            auto flush = [&] {
                tok.Str += Utf16(pending, where);
                if (!wide)
                    tok.Bytes += pending;
                pending.clear();
            };
            auto unit = [&](uint32_t v) {
                // Flushing first keeps literal text and escapes in order. In a narrow string, é
                // followed by \x80 gives Str U+00E9 U+0080 and Bytes C3 A9 80.
                flush();
                tok.Str += static_cast<char16_t>(wide ? v : v & 0xFF);
                if (!wide)
                    tok.Bytes += static_cast<char>(v);
            };
            bool closed = false;
            while (i < text.size()) {
                char ch = text[i];
                if (ch == '"') {
                    // A doubled quote is one quote inside the string, so "a""b" holds a"b.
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
                        // The limit on digits decides where the escape ends: \x414 is the letter A
                        // followed by 4 in a narrow string, and the one unit U+0414 in a wide one.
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
                            // Up to two more digits, three in all, as in C: \101 is 65, the letter
                            // A.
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
            // Takes letters along with the digits, so 12ab is refused as one bad number and not
            // split into 12 and ab.
            while (i < text.size() && IdentChar(text[i]))
                ++i;
            tok.Type = Token::Number;
            tok.Text = text.substr(start, i - start);
            std::string s = tok.Text;
            size_t end = s.size();
            // Suffixes are taken from the end in any order; only an L sets Long. Neither letter is
            // a hexadecimal digit, so hexadecimal numbers lose nothing.
            while (end > 0 && (s[end - 1] == 'L' || s[end - 1] == 'l' || s[end - 1] == 'U' ||
                               s[end - 1] == 'u')) {
                if (s[end - 1] == 'L' || s[end - 1] == 'l')
                    tok.Long = true;
                --end;
            }
            s = s.substr(0, end);
            unsigned long long v = 0;
            bool ok = !s.empty();
            // A bare 0x is too short for this branch and is refused below for its x. A leading
            // zero alone does not mean octal: 010 is 10.
            if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
                for (size_t k = 2; k < s.size() && ok; ++k) {
                    ok = HexDigit(s[k]) >= 0;
                    // HexDigit gives -1 for a bad digit; max turns it into 0 before the cast, and
                    // `ok` has already marked the number as refused.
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
            // The test above lets 0xFFFFFFFF through and refuses 0x100000000, so the cast loses
            // nothing.
            tok.Value = static_cast<uint32_t>(v);
        } else if (c == '\'' && i + 2 < text.size() && text[i + 2] == '\'') {
            tok.Type = Token::Number;
            tok.Text = text.substr(i, 3);
            tok.Value = static_cast<unsigned char>(text[i + 1]);
            i += 3;
        } else {
            // Pairs are tried before single characters, or << would come out as two < tokens and
            // never match its row in ConditionParser.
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

void Preprocessor::Expand(const Token &token, std::vector<Token> &out,
                          std::set<std::string> &active, int depth) const {
    auto m = token.Type == Token::Identifier ? macros_.find(token.Text) : macros_.end();
    // A name already being expanded stays as it is, as in C. With A defined as B and B as A, the
    // token A goes to B and then to A, which is put out unchanged, so the recursion ends.
    if (m == macros_.end() || active.count(token.Text)) {
        out.push_back(token);
        return;
    }
    if (m->second.FunctionLike)
        Fail(token.Where, "macro '" + token.Text + "' takes arguments, which scripts cannot use");
    if (depth > kMaxDepth)
        Fail(token.Where, "macro '" + token.Text + "' expands too deeply");
    // A fault inside the body is reported where the macro was defined. Built-in macros have no
    // such place, so the token's own is used.
    Location definedAt = m->second.Where.File.empty() ? token.Where : m->second.Where;
    active.insert(token.Text);
    for (Token t : Tokenize(m->second.Body, definedAt)) {
        // The tokens themselves take the place of use, so later errors point at the script line
        // and not at the definition.
        t.Where = token.Where;
        Expand(t, out, active, depth + 1);
    }
    // Removed again so that a second use beside the first still expands: with X defined as Y Y,
    // both Y are replaced.
    active.erase(token.Text);
}

long long Preprocessor::EvaluateCondition(const std::string &text, const Location &where) const {
    std::vector<Token> raw = Tokenize(text, where);
    std::vector<Token> expanded;
    for (size_t i = 0; i < raw.size(); ++i) {
        // Handled before expansion, which would replace the very name that is being asked about.
        // The name may stand in parentheses or alone.
        if (raw[i].Type == Token::Identifier && raw[i].Text == "defined") {
            bool paren = i + 1 < raw.size() && raw[i + 1].Text == "(";
            size_t name = i + (paren ? 2 : 1);
            if (name >= raw.size() || raw[name].Type != Token::Identifier ||
                (paren && (name + 1 >= raw.size() || raw[name + 1].Text != ")")))
                Fail(where, "defined needs a name");
            Token value;
            value.Type = Token::Number;
            value.Text = "defined";
            value.Value = macros_.count(raw[name].Text) ? 1 : 0;
            value.Where = where;
            expanded.push_back(value);
            // Moves to the last token used, and the loop steps past it: for defined ( X ) at 0 the
            // name is at 2, i becomes 3 and goes on at 4.
            i = name + (paren ? 1 : 0);
            continue;
        }
        std::set<std::string> active;
        Expand(raw[i], expanded, active, 0);
    }
    for (Token &t : expanded) {
        if (t.Type == Token::Identifier) { // an undefined name counts as 0, as in C
            t.Type = Token::Number;
            t.Value = 0;
        } else if (t.Type == Token::String) {
            Fail(where, "a string cannot be part of an #if expression");
        }
    }
    // Also reached when a macro with an empty body was all the expression held.
    if (expanded.empty())
        Fail(where, "#if needs an expression");
    return ConditionParser(expanded, where).Parse();
}

} // namespace rc
