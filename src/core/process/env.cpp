#include "core/process/env.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace vorn::core::process {

namespace {

std::mutex g_mutex;
std::map<std::string, std::optional<std::string>, std::less<>>& overlay() {
    static std::map<std::string, std::optional<std::string>, std::less<>> m;
    return m;
}

}  // namespace

void set_process_env(std::string_view name, std::string_view value) {
    std::lock_guard lock(g_mutex);
    overlay().insert_or_assign(std::string(name), std::optional<std::string>(std::string(value)));
}

void unset_process_env(std::string_view name) {
    std::lock_guard lock(g_mutex);
    overlay().insert_or_assign(std::string(name), std::optional<std::string>());
}

void forget_process_env(std::string_view name) {
    std::lock_guard lock(g_mutex);
    if (auto it = overlay().find(name); it != overlay().end()) overlay().erase(it);
}

std::optional<std::string> process_env(std::string_view name) {
    {
        std::lock_guard lock(g_mutex);
        if (auto it = overlay().find(name); it != overlay().end()) return it->second;
    }
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
}

std::map<std::string, std::string> process_environment() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));  // the first of a name wins
    }
    std::lock_guard lock(g_mutex);
    for (const auto& [name, value] : overlay()) {
        if (value) vars.insert_or_assign(name, *value);
        else vars.erase(name);
    }
    return vars;
}

std::vector<std::pair<std::string, std::optional<std::string>>> process_env_overlay() {
    std::lock_guard lock(g_mutex);
    return {overlay().begin(), overlay().end()};
}

namespace test_hooks {
void clear_process_env_overlay() {
    std::lock_guard lock(g_mutex);
    overlay().clear();
}
}  // namespace test_hooks

}  // namespace vorn::core::process
