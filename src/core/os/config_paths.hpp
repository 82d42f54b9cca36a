#pragma once
// The configuration folder and the files in it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace vorn::core::os {

struct ConfigPaths {
    std::filesystem::path config_dir;
    std::filesystem::path config_file;  // config_dir / "config.toml"
    std::filesystem::path log_file;     // config_dir / "vorn.log"
};

// The user's home folder, the one lookup of the whole program: $HOME when set and not empty,
// else the password database's entry for the user; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The home folder lookup as a replaceable function (tests inject a failing one).
using HomeResolver = std::function<std::optional<std::filesystem::path>()>;

// The lookup of $HOME and the password database, whatever resolver is in force.
std::optional<std::filesystem::path> system_home_dir();

// Puts `resolver` in place of the home folder lookup for its lifetime (process-wide; the
// previous resolver comes back when it ends).
class ScopedHomeResolver {
public:
    explicit ScopedHomeResolver(HomeResolver resolver);
    ~ScopedHomeResolver();
    ScopedHomeResolver(const ScopedHomeResolver&) = delete;
    ScopedHomeResolver& operator=(const ScopedHomeResolver&) = delete;

private:
    HomeResolver previous_;
};

// VORN_CONFIG_DIR when set (unchanged; an empty value is the current folder), else ".vorn" in
// the home folder. Creates nothing. Fails with "无法解析用户目录" when there is no home folder.
core::Result<ConfigPaths> config_paths();

// The configuration folder that a process with these environment values uses (the rule of
// config_paths): `vorn_config_dir` when given, else ".vorn" in `home` when it is not empty,
// else in the password database's home folder of this user.
core::Result<std::filesystem::path> config_dir_for(const std::optional<std::string>& vorn_config_dir,
                                                   const std::optional<std::string>& home);

// The paths for a given folder.
ConfigPaths config_paths_in(std::filesystem::path dir);

}  // namespace vorn::core::os
