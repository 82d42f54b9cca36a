#include "agent/run/sed_script.hpp"

#include <optional>

namespace vorn::agent {

namespace {

bool sed_space(char c) { return c == ' ' || c == '\t'; }

// A bracket expression starting at s[i] == '['; returns the index after its ']'.
std::optional<std::size_t> skip_bracket(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '^') ++j;
    if (j < s.size() && s[j] == ']') ++j;
    while (j < s.size()) {
        char c = s[j];
        if (c == '\\' || c == '\n') return std::nullopt;
        if (c == '[' && j + 1 < s.size() && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
            char kind = s[j + 1];
            std::size_t close = s.find(std::string{kind, ']'}, j + 2);
            if (close == std::string_view::npos) return std::nullopt;
            j = close + 2;
            continue;
        }
        if (c == ']') return j + 1;
        ++j;
    }
    return std::nullopt;
}

// An address at s[i]: a number, "$" or "/regex/"; returns the index after it, or nullopt.
std::optional<std::size_t> sed_address(std::string_view s, std::size_t i) {
    if (i >= s.size()) return std::nullopt;
    if (s[i] >= '0' && s[i] <= '9') {
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i;
    }
    if (s[i] == '$') return i + 1;
    if (s[i] != '/') return std::nullopt;
    std::size_t j = i + 1;
    while (j < s.size()) {
        char c = s[j];
        if (c == '/') return j + 1;
        if (c == '\n') return std::nullopt;
        if (c == '\\') {
            if (j + 1 >= s.size() || s[j + 1] == '\n') return std::nullopt;
            j += 2;
            continue;
        }
        if (c == '[') {
            auto after = skip_bracket(s, j);
            if (!after) return std::nullopt;
            j = *after;
            continue;
        }
        ++j;
    }
    return std::nullopt;
}

}  // namespace

bool sed_script_reads(std::string_view s) {
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && (sed_space(s[i]) || s[i] == '\n' || s[i] == ';')) ++i;
        if (i >= s.size()) return true;
        if (auto a = sed_address(s, i)) {
            i = *a;
            while (i < s.size() && sed_space(s[i])) ++i;
            if (i < s.size() && s[i] == ',') {
                ++i;
                while (i < s.size() && sed_space(s[i])) ++i;
                auto b = sed_address(s, i);
                if (!b) return false;
                i = *b;
            }
            while (i < s.size() && sed_space(s[i])) ++i;
        }
        if (i >= s.size() || std::string_view("pqd=").find(s[i]) == std::string_view::npos) return false;
        ++i;
        while (i < s.size() && sed_space(s[i])) ++i;
        if (i < s.size() && s[i] != ';' && s[i] != '\n') return false;
    }
}


namespace {

class SedReader {
public:
    explicit SedReader(std::string_view s) : s_(s) {}

    SedScriptUse read() {
        for (;;) {
            while (i_ < s_.size() && (sed_space(s_[i_]) || s_[i_] == '\n' || s_[i_] == ';' || s_[i_] == '}')) ++i_;
            if (i_ >= s_.size()) return use_;
            if (s_[i_] == '#') {
                rest_of_line();
                continue;
            }
            if (!addresses() || i_ >= s_.size()) return fail();
            const char c = s_[i_++];
            switch (c) {
                case '{':
                case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N':
                case 'p': case 'P': case 'x': case 'z': case 'F':
                    break;
                case 'l': case 'L': case 'q': case 'Q':
                    skip_spaces();
                    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
                    break;
                case ':': case 'b': case 't': case 'T': case 'v':
                    while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n') ++i_;
                    break;
                case 'a': case 'i': case 'c': case 'r': case 'R': case 'w': case 'W':
                    rest_of_line();
                    break;
                case 'e': {
                    skip_spaces();
                    std::string command = rest_of_line();
                    if (command.find_first_not_of(" \t") == std::string::npos) use_.runs_pattern_space = true;
                    else use_.runs.push_back(std::move(command));
                    break;
                }
                case 's':
                    if (!substitute()) return fail();
                    break;
                case 'y':
                    if (!delimited(2)) return fail();
                    break;
                default:
                    return fail();
            }
        }
    }

private:
    SedScriptUse fail() {
        use_.understood = false;
        return use_;
    }
    void skip_spaces() {
        while (i_ < s_.size() && sed_space(s_[i_])) ++i_;
    }
    // Up to the end of the line; a backslash keeps a line feed in the text.
    std::string rest_of_line() {
        std::string out;
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
                out += s_[i_ + 1];
                i_ += 2;
                continue;
            }
            out += s_[i_++];
        }
        return out;
    }
    bool address() {
        if (i_ < s_.size() && s_[i_] == '\\' && i_ + 1 < s_.size()) {
            const char delim = s_[i_ + 1];
            i_ += 2;
            if (!part(delim)) return false;
        } else if (auto a = sed_address(s_, i_)) {
            i_ = *a;
        } else {
            return false;
        }
        while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
        if (i_ < s_.size() && s_[i_] == '~') {
            ++i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        return true;
    }
    bool addresses() {
        const char c = s_[i_];
        if ((c >= '0' && c <= '9') || c == '$' || c == '/' || c == '\\') {
            if (!address()) return false;
            skip_spaces();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                skip_spaces();
                if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '~')) {
                    ++i_;
                    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
                } else if (!address()) {
                    return false;
                }
            }
        }
        skip_spaces();
        while (i_ < s_.size() && s_[i_] == '!') {
            ++i_;
            skip_spaces();
        }
        return true;
    }
    // Up to an unescaped delimiter, which is passed.
    bool part(char delim) {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\\') {
                i_ += 2;
                continue;
            }
            ++i_;
            if (c == delim) return true;
        }
        return false;
    }
    bool delimited(int parts) {
        if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\\') return false;
        const char delim = s_[i_++];
        for (int k = 0; k < parts; ++k)
            if (!part(delim)) return false;
        return true;
    }
    bool substitute() {
        if (!delimited(2)) return false;
        while (i_ < s_.size()) {
            const char f = s_[i_];
            if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || (f >= '0' && f <= '9')) {
                ++i_;
            } else if (f == 'e') {
                use_.runs_pattern_space = true;
                ++i_;
            } else if (f == 'w') {
                rest_of_line();
                return true;
            } else {
                return true;
            }
        }
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    SedScriptUse use_;
};

}  // namespace

SedScriptUse sed_script_use(std::string_view script) { return SedReader(script).read(); }

}  // namespace vorn::agent
