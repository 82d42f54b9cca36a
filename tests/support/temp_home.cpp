#include "support/temp_home.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <string_view>

#include <stdexcept>
#include <system_error>

namespace vorn::test {

namespace {

std::optional<std::string> get(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

bool client_variable(std::string_view name) {
    static constexpr std::string_view exact[] = {"CODEX_HOME", "DSH_HOME", "WORKBUDDY_CONFIG_DIR",
                                                 "VORN_CODEX_MODEL_ALIAS", "CODEX_API_KEY", "CLAUDE_CODE_API_KEY"};
    for (auto e : exact)
        if (name == e) return true;
    return name.starts_with("ANTHROPIC_") || name.starts_with("OPENAI_");
}

}  // namespace

TempHome::TempHome() : old_home_(get("HOME")), old_config_(get("VORN_CONFIG_DIR")) {
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || !client_variable(entry.substr(0, eq))) continue;
        cleared_.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& [name, value] : cleared_) ::unsetenv(name.c_str());
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "vorn-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary home folder");
    root_ = std::filesystem::canonical(tmpl);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("VORN_CONFIG_DIR", config_dir().c_str(), 1);
}

TempHome::~TempHome() {
    restore("HOME", old_home_);
    restore("VORN_CONFIG_DIR", old_config_);
    std::vector<std::string> set_by_test;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos && client_variable(entry.substr(0, eq)))
            set_by_test.emplace_back(entry.substr(0, eq));
    }
    for (const auto& name : set_by_test) ::unsetenv(name.c_str());
    for (const auto& [name, value] : cleared_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ec;
    // Folders a test made read-only would stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2) && !it->is_symlink(e2))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, e2);
    }
    std::filesystem::remove_all(root_, ec);
}

}  // namespace vorn::test
