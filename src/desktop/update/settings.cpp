/*
 * Builds the set of addresses the updater works with. update_settings_from_env starts from the
 * built-in values and replaces those for which env_value finds a variable that is not blank. Bases
 * from the environment lose their trailing slashes on the way in, because the UpdateSettings
 * methods join the parts with a "/" of their own.
 */
#include "desktop/update/settings.hpp"

#include <cstdlib>

#include "core/text/text.hpp"

namespace vorn::desktop::update {

namespace {

// White space goes first, then the slashes: " host// " becomes "host".
std::string trimmed_base(std::string_view base) {
    std::string_view b = core::text::trim(base);
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    return std::string(b);
}

const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    // Blank counts as unset. Otherwise the text is returned untrimmed and still belongs to the
    // process environment, so callers copy what they need at once.
    if (!v || core::text::trim(v).empty()) return nullptr;
    return v;
}

}  // namespace

std::string_view platform() {
#if defined(__aarch64__)
    return "linux-arm64";
#else
    // Every architecture other than aarch64 gets this text. Both texts must stay lower-case,
    // because pick_update_asset searches a lower-cased name for them.
    return "linux-x64";
#endif
}

std::string UpdateSettings::latest_release_url() const {
    return api_base + "/repos/" + owner + "/" + repo + "/releases/latest";
}

std::string UpdateSettings::release_page_url() const { return web_base + "/" + owner + "/" + repo + "/releases/latest"; }

std::string UpdateSettings::mirror_list_url() const {
    return raw_base + "/" + owner + "/" + repo + "/master/update-mirrors.json";
}

UpdateSettings builtin_update_settings() {
    UpdateSettings s;
    s.owner = "vorn-app";
    s.repo = "vorn";
    s.api_base = "https://api.release-host.invalid";
    s.web_base = "https://release-host.invalid";
    s.raw_base = "https://raw.release-host.invalid";
    s.builtin_proxies = {"https://proxy-1.release-mirror.invalid", "https://proxy-2.release-mirror.invalid",
                         "https://proxy-3.release-mirror.invalid"};
    s.mirror_list_prefix = s.builtin_proxies.front();
    return s;
}

UpdateSettings update_settings_from_env() {
    UpdateSettings s = builtin_update_settings();
    if (const char* v = env_value("VORN_UPDATE_API_BASE")) s.api_base = trimmed_base(v);
    if (const char* v = env_value("VORN_UPDATE_WEB_BASE")) s.web_base = trimmed_base(v);
    if (const char* v = env_value("VORN_UPDATE_RAW_BASE")) s.raw_base = trimmed_base(v);
    if (const char* v = env_value("VORN_UPDATE_PROXIES")) {
        std::vector<std::string> proxies;
        std::string_view rest = v;
        for (;;) {
            auto comma = rest.find(',');
            std::string one = trimmed_base(rest.substr(0, comma));
            // Empty items are skipped: "a,,b/" gives "a" and "b", in that order.
            if (!one.empty()) proxies.push_back(std::move(one));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // A list of nothing but commas and blanks keeps the built-in proxies; front() below also
        // needs at least one element.
        if (!proxies.empty()) {
            s.builtin_proxies = std::move(proxies);
            s.mirror_list_prefix = s.builtin_proxies.front();
        }
    }
    return s;
}

}  // namespace vorn::desktop::update
