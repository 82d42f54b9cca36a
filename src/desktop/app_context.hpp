#pragma once
// The desktop program's fixed data, built once at start-up on a thread with an 8 MiB stack:
// the package information, the application configuration with the `main` window, the window
// icon, the program's permission manifest and the resolved allow-list. Read-only afterwards.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop/acl.hpp"

namespace vorn::desktop {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string short_name;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A window the program creates from its configuration.
struct WindowConfig {
    std::string label;
    std::string page;  // below vorn-app://localhost/
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    int max_width = 0, max_height = 0;
    bool visible = true;
    bool skip_taskbar = false;
    Rgba background;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig main_window;
    std::string dev_url;  // kept as configured; never loaded
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    bool launcher_open_from_pages = false;
};

inline constexpr int icon_size = 32;

struct AppContext {
    AppConfiguration config;
    PackageInfo package;
    Manifest manifest;
    AclTable acl;
    // The default window icon: 32x32 RGBA rows (static data of the program).
    std::span<const std::uint8_t> window_icon;
};

core::Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Builds the fixed data (on the calling thread).
core::Result<AppContext> build_app_context(const commands::CommandRegistry& registry);

// Builds it on a thread of its own with an 8 MiB stack and waits for it. A failure is written
// as one line to standard error and ends the process with status 101.
std::unique_ptr<const AppContext> build_app_context_on_thread(const commands::CommandRegistry& registry);

// The pixels of the window icon (4,096 bytes).
std::span<const std::uint8_t> window_icon_pixels();

}  // namespace vorn::desktop
