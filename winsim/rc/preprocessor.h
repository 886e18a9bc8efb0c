// The resource script's preprocessor: comments, #include, #define (object-like), the
// conditionals, #pragma code_page; it hands the parser a stream of tokens with macros expanded.
#pragma once

#include "common.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rc {

struct Token {
    enum Kind { Identifier, Number, String, Punct, End };
    Kind Type = End;
    std::string Text;   // identifier or punctuation as written; a number's spelling
    uint32_t Value = 0; // a number's value
    bool Long = false;  // a number written with an L suffix
    bool Wide = false;  // an L"..." string
    std::string Bytes;  // a narrow string's bytes after its escapes
    std::u16string Str; // a string as UTF-16
    Location Where;
};

class Preprocessor {
public:
    explicit Preprocessor(std::vector<std::filesystem::path> includeDirs);

    std::vector<Token> Run(const std::filesystem::path &script);

    // A file a resource names (an icon, a manifest): the script's folder first, then the
    // include folders. Names are matched without case, as on Windows.
    std::filesystem::path FindFile(const std::string &name, const Location &from);

    // Every file read, for the build's dependencies.
    const std::set<std::filesystem::path> &Dependencies() const { return dependencies_; }

private:
    struct Macro {
        std::string Body;
        bool FunctionLike = false;
        Location Where;
    };
    struct Conditional {
        bool ParentActive;
        bool Taken;  // some branch was taken
        bool Active; // this branch is being read
        bool SawElse;
        Location Where;
    };

    void ReadFile(const std::filesystem::path &file, bool tokens, int depth, const Location &from);
    void Directive(const std::string &text, const std::filesystem::path &file, bool tokens,
                   int depth, const Location &where, std::vector<Conditional> &stack);
    std::vector<Token> Tokenize(const std::string &text, const Location &where) const;
    void Expand(const Token &token, std::vector<Token> &out, std::set<std::string> &active,
                int depth) const;
    long long EvaluateCondition(const std::string &text, const Location &where) const;
    std::filesystem::path Resolve(const std::string &name, const std::filesystem::path &from,
                                  const Location &where);
    // The file a name means: absolute, or found first beside `first` (when given), then beside
    // the script, then in the include folders; empty when there is none.
    std::filesystem::path Search(const std::string &name, const std::filesystem::path *first) const;
    void DefineSystemSymbols();

    std::vector<std::filesystem::path> includeDirs_;
    std::filesystem::path scriptDir_;
    std::map<std::string, Macro> macros_;
    std::vector<Token> out_;
    std::set<std::filesystem::path> dependencies_;
    bool systemSymbols_ = false;
};

// C's identifier characters, as the directives and the tokenizer read them.
bool IdentStart(char c);
bool IdentChar(char c);

// Case-insensitive lookup of a path's components on a case-sensitive host.
std::filesystem::path FindNoCase(const std::filesystem::path &path);

} // namespace rc
