#include "desktop/launcher.hpp"

#include <array>
#include <vector>
#include <string>

#include "core/process/run.hpp"

namespace vorn::desktop {

namespace {

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool launcher_admits(std::string_view address) {
    constexpr std::array<std::string_view, 4> prefixes{"mailto:", "tel:", "http://", "https://"};
    for (std::string_view prefix : prefixes) {
        if (!address.starts_with(prefix)) continue;
        std::string_view rest = address.substr(prefix.size());
        // A word character, then any character but a line feed (a second word character
        // included: the run of word characters gives one back).
        if (rest.size() >= 2 && word_char(rest[0]) && rest[1] != '\n') return true;
    }
    return false;
}

core::Status open_with_default_handler(std::string_view address) {
    std::vector<std::string> argv{"xdg-open", std::string(address)};
    auto spawned = core::process::spawn_detached(argv);
    if (!spawned) return core::fail(std::move(spawned.error()));
    return core::ok();
}

}  // namespace vorn::desktop
