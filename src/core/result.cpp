#include "core/result.hpp"

namespace vorn::core {

Error Error::wrap(std::string outer) const& {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
}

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

std::string Error::report() const {
    std::string out = "Error: " + message;
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
        out += "\n    " + causes[0];
    } else {
        for (std::size_t i = 0; i < causes.size(); ++i) {
            out += "\n    " + std::to_string(i) + ": " + causes[i];
        }
    }
    return out;
}

}  // namespace vorn::core
