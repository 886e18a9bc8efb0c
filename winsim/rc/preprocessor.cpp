#include "preprocessor.h"

#include "system_symbols.h"

#include <text/case.h>

#include <algorithm>
#include <cctype>

namespace rc {

namespace {

constexpr int kMaxDepth = 32;

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Removes comments; a block comment may go on over lines.
std::string StripComments(const std::string &line, bool &inBlock) {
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

} // namespace

std::filesystem::path FindNoCase(const std::filesystem::path &path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return path;
    std::filesystem::path found = path.root_path();
    for (const auto &part : path.relative_path()) {
        std::filesystem::path next = found / part;
        if (!std::filesystem::exists(next, ec)) {
            std::filesystem::path dir = found.empty() ? "." : found;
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
    macros_["RC_INVOKED"] = Macro{"1", false, {}};
    macros_["_WIN32"] = Macro{"1", false, {}};
}

std::vector<Token> Preprocessor::Run(const std::filesystem::path &script) {
    scriptDir_ = script.parent_path();
    out_.clear();
    ReadFile(script, true, 0, Location{script.string(), 0});
    Token end;
    end.Type = Token::End;
    end.Text = "end of file";
    end.Where = out_.empty() ? Location{script.string(), 1} : out_.back().Where;
    out_.push_back(end);
    return std::move(out_);
}

void Preprocessor::DefineSystemSymbols() {
    if (systemSymbols_)
        return;
    systemSymbols_ = true;
    for (const SystemSymbol &s : kSystemSymbols)
        macros_.try_emplace(s.Name, Macro{s.Value, false, {}});
}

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
        if (std::filesystem::is_regular_file(found, ec))
            return found;
    }
    return {};
}

std::filesystem::path Preprocessor::Resolve(const std::string &name,
                                            const std::filesystem::path &from,
                                            const Location &where) {
    std::filesystem::path found = Search(name, &from);
    if (found.empty())
        Fail(where, "cannot open include file '" + name + "'");
    return found;
}

std::filesystem::path Preprocessor::FindFile(const std::string &name, const Location &from) {
    std::filesystem::path found = Search(name, nullptr);
    if (found.empty())
        Fail(from, "cannot find file '" + name + "'");
    dependencies_.insert(std::filesystem::absolute(found));
    return found;
}

void Preprocessor::ReadFile(const std::filesystem::path &file, bool tokens, int depth,
                            const Location &from) {
    if (depth > kMaxDepth)
        Fail(from, "#include nested too deeply");
    std::vector<std::string> lines = ReadLines(file, from);
    dependencies_.insert(std::filesystem::absolute(file));
    std::vector<Conditional> stack;
    bool inBlock = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        Location where{file.string(), static_cast<int>(i + 1)};
        std::string text = StripComments(lines[i], inBlock);
        while (!text.empty() && text.back() == '\\' && i + 1 < lines.size()) {
            text.pop_back();
            text += StripComments(lines[++i], inBlock);
        }
        std::string trimmed = Trim(text);
        if (!trimmed.empty() && trimmed[0] == '#') {
            Directive(trimmed.substr(1), file, tokens, depth, where, stack);
            continue;
        }
        bool active = stack.empty() || stack.back().Active;
        if (!active || !tokens)
            continue;
        for (const Token &tok : Tokenize(text, where)) {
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
            c.Active = c.ParentActive && !c.Taken;
            c.Taken = true;
        } else if (c.ParentActive && !c.Taken) {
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
        char close = rest.empty() ? 0 : rest[0] == '"' ? '"' : rest[0] == '<' ? '>' : 0;
        size_t end = close ? rest.find(close, 1) : std::string::npos;
        if (end == std::string::npos)
            Fail(where, "#include expects \"file\" or <file>");
        std::string name = rest.substr(1, end - 1);
        std::string base = std::filesystem::path(HostName(name)).filename().string();
        for (const char *header : kSystemHeaders)
            if (winsim::text::EqualNoCase(base, header)) {
                DefineSystemSymbols();
                return;
            }
        std::filesystem::path found = Resolve(name, file.parent_path(), where);
        std::string ext = found.extension().string();
        bool header = false;
        for (const char *source : {".h", ".hh", ".hpp", ".hxx", ".c", ".inl"})
            header = header || winsim::text::EqualNoCase(ext, source);
        ReadFile(found, tokens && !header, depth + 1, where);
    } else if (word == "define") {
        std::string name = firstName("define");
        std::string after = rest.substr(name.size());
        Macro m;
        m.Where = where;
        m.FunctionLike = !after.empty() && after[0] == '(';
        m.Body = Trim(after);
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

void Preprocessor::Expand(const Token &token, std::vector<Token> &out,
                          std::set<std::string> &active, int depth) const {
    auto m = token.Type == Token::Identifier ? macros_.find(token.Text) : macros_.end();
    if (m == macros_.end() || active.count(token.Text)) {
        out.push_back(token);
        return;
    }
    if (m->second.FunctionLike)
        Fail(token.Where, "macro '" + token.Text + "' takes arguments, which scripts cannot use");
    if (depth > kMaxDepth)
        Fail(token.Where, "macro '" + token.Text + "' expands too deeply");
    Location definedAt = m->second.Where.File.empty() ? token.Where : m->second.Where;
    active.insert(token.Text);
    for (Token t : Tokenize(m->second.Body, definedAt)) {
        t.Where = token.Where;
        Expand(t, out, active, depth + 1);
    }
    active.erase(token.Text);
}

} // namespace rc
