#include "core/os/config_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "core/text/utf8.hpp"

namespace vorn::core::os {

namespace {

std::mutex& resolver_lock() {
    static std::mutex m;
    return m;
}

HomeResolver& resolver_slot() {
    static HomeResolver r;
    return r;
}

std::optional<std::filesystem::path> home_from(const char* home) {
    if (home && *home) return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> system_home_dir() { return home_from(std::getenv("HOME")); }

std::optional<std::filesystem::path> home_dir() {
    HomeResolver resolver;
    {
        std::lock_guard lock(resolver_lock());
        resolver = resolver_slot();
    }
    return resolver ? resolver() : system_home_dir();
}

ScopedHomeResolver::ScopedHomeResolver(HomeResolver resolver) {
    std::lock_guard lock(resolver_lock());
    previous_ = std::exchange(resolver_slot(), std::move(resolver));
}

ScopedHomeResolver::~ScopedHomeResolver() {
    std::lock_guard lock(resolver_lock());
    resolver_slot() = std::move(previous_);
}

ConfigPaths config_paths_in(std::filesystem::path dir) {
    ConfigPaths p;
    p.config_file = dir / "config.toml";
    p.log_file = dir / "vorn.log";
    p.config_dir = std::move(dir);
    return p;
}

core::Result<ConfigPaths> config_paths() {
    if (const char* dir = std::getenv("VORN_CONFIG_DIR"); dir && core::text::is_valid_utf8(dir))
        return config_paths_in(std::filesystem::path(dir));
    auto home = home_dir();
    if (!home) return core::fail("无法解析用户目录");
    return config_paths_in(*home / ".vorn");
}

core::Result<std::filesystem::path> config_dir_for(const std::optional<std::string>& vorn_config_dir,
                                                   const std::optional<std::string>& home) {
    if (vorn_config_dir && core::text::is_valid_utf8(*vorn_config_dir)) return std::filesystem::path(*vorn_config_dir);
    auto dir = home_from(home ? home->c_str() : nullptr);
    if (!dir) return core::fail("无法解析用户目录");
    return *dir / ".vorn";
}

}  // namespace vorn::core::os
