#pragma once
// Where the updater looks: the release repository, the release host's API, web and raw-file
// bases and the built-in download proxies. Owner and repository are fixed; the bases and the
// proxies are placeholders under the reserved domain ".invalid" (nothing is sent anywhere) that
// the environment may replace:
//   VORN_UPDATE_API_BASE, VORN_UPDATE_WEB_BASE, VORN_UPDATE_RAW_BASE   one base each
//   VORN_UPDATE_PROXIES   comma-separated proxy prefixes in order; the first also fetches the
//                         mirror list
// A variable that is unset or blank keeps the built-in value.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::desktop::update {

// The program's own version, sent in the user agent and compared with the latest release.
inline constexpr std::string_view current_version = "1.2.4";
inline constexpr std::string_view user_agent = "VORN-Updater/1.2.4";

// The platform text an asset's name must hold ("linux-x64", "linux-arm64" on aarch64).
std::string_view platform();

struct UpdateSettings {
    std::string owner;
    std::string repo;
    std::string api_base;
    std::string web_base;
    std::string raw_base;
    std::string mirror_list_prefix;        // used only to fetch the mirror list
    std::vector<std::string> builtin_proxies;  // in their fixed order

    // base + "/repos/{owner}/{repo}/releases/latest"
    [[nodiscard]] std::string latest_release_url() const;
    // web base + "/{owner}/{repo}/releases/latest"
    [[nodiscard]] std::string release_page_url() const;
    // raw base + "/{owner}/{repo}/master/update-mirrors.json"
    [[nodiscard]] std::string mirror_list_url() const;
};

// The built-in settings.
UpdateSettings builtin_update_settings();
// The built-in settings with the environment's overrides (read at each call).
UpdateSettings update_settings_from_env();

}  // namespace vorn::desktop::update
