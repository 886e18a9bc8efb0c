// The #if and #elif expressions: defined(), macros expanded, C's operators on 64-bit values.
#include "preprocessor.h"

namespace rc {

namespace {

// The #if expression: C's operators on 64-bit values.
class ConditionParser {
public:
    ConditionParser(const std::vector<Token> &tokens, const Location &where)
        : t_(tokens), where_(where) {}

    long long Parse() {
        long long v = Conditional();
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
        long long a = Conditional();
        if (!Is(":"))
            Fail(where_, "expected ':' in #if expression");
        ++i_;
        long long b = Conditional();
        return c ? a : b;
    }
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
    long long Binary(int level) {
        if (level == 10)
            return Unary();
        long long left = Binary(level + 1);
        while (i_ < t_.size() && t_[i_].Type == Token::Punct && Precedence(t_[i_].Text) == level) {
            std::string op = t_[i_++].Text;
            long long right = Binary(level + 1);
            if ((op == "/" || op == "%") && right == 0)
                Fail(where_, "division by zero in #if expression");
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

long long Preprocessor::EvaluateCondition(const std::string &text, const Location &where) const {
    std::vector<Token> raw = Tokenize(text, where);
    std::vector<Token> expanded;
    for (size_t i = 0; i < raw.size(); ++i) {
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
    if (expanded.empty())
        Fail(where, "#if needs an expression");
    return ConditionParser(expanded, where).Parse();
}

} // namespace rc
