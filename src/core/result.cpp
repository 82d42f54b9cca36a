/*
 * Builds errors, adds outer messages to them, and renders them as one line or as a console report.
 */
#include "core/result.hpp"

#include <cstring>

namespace vorn::core {

Error os_error(int errnum) {
    return Error(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")");
}

// Keeps the outermost-first order: message "b" with causes {"c"}, wrapped in "a", becomes message
// "a" with causes {"b", "c"}.
Error Error::wrap(std::string outer) const& {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
}

// Same result, but moves the strings out, so this error must not be read afterwards.
Error Error::wrap(std::string outer) && {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(std::move(message));
    for (auto& c : causes) e.causes.push_back(std::move(c));
    return e;
}

std::string Error::chain() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

namespace {

// Appends `text`, its continuation lines indented by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    // The first line is not indented here; the caller has already placed it.
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = "Error: " + message;
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
        out += "\n    ";
        append_indented(out, causes[0], 4);
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        std::string index = std::to_string(i);
        out += '\n';
        // The test keeps the unsigned subtraction from wrapping. Five columns plus ": " make the
        // seven spaces used for continuation lines.
        if (index.size() < 5) out.append(5 - index.size(), ' ');
        out += index;
        out += ": ";
        append_indented(out, causes[i], 7);
    }
    return out;
}

}  // namespace vorn::core
