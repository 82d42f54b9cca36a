/*
 * Turns release data into values the updater can act on: versions, digests, an asset, a staging
 * path and a link to open. File names and links are trimmed, then accepted by a narrow rule or
 * refused with a message that quotes them. staged_update_path has validate_update_component judge
 * the name before it touches the disk, and open_release_page sends its link through plain_link
 * before opening it. The functions share no state.
 */
#include "desktop/update/package.hpp"

#include <charconv>

#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "desktop/update/settings.hpp"
#include "store/paths.hpp"
#include "store/store_files.hpp"
#include "core/os/open.hpp"

namespace vorn::desktop::update {

namespace text = core::text;
namespace stdfs = std::filesystem;

std::string latest_version_of(std::string_view tag) {
    std::string_view t = text::trim(tag);
    while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    return std::string(t);
}

VersionTriple parse_version_triple(std::string_view version) {
    std::string_view v = text::trim(version);
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    while (!v.empty() && v.front() == 'V') v.remove_prefix(1);
    VersionTriple out{0, 0, 0};
    // "v1.10" gives {1, 10, 0}: the loop stops after the last part and the rest stay 0. In
    // "1.2.4-rc1" the third part is "4-rc1", read as 4; a fourth part is ignored.
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = v.find('.');
        std::string_view part = v.substr(0, dot);
        std::size_t digits = 0;
        while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
        std::uint64_t n = 0;
        if (digits > 0) {
            // from_chars reports a number beyond 64 bits as an error, and that part then counts as
            // 0.
            auto [end, ec] = std::from_chars(part.data(), part.data() + digits, n);
            if (ec != std::errc{}) n = 0;
        }
        out[i] = n;
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

bool version_is_newer(std::string_view latest, std::string_view current) {
    // Arrays compare from the first element on, so 1.10.0 is newer than 1.9.9, while 1.2.4-rc1
    // equals 1.2.4 and is not newer.
    return parse_version_triple(latest) > parse_version_triple(current);
}

std::optional<std::string> normalize_asset_digest(const std::optional<std::string>& digest) {
    if (!digest) return std::nullopt;
    std::string_view d = text::trim(*digest);
    if (d.size() <= 6) return std::nullopt;
    // The prefix is matched in lower case only: "SHA256:" with 64 digits is 71 characters long and
    // fails the length test below.
    if (d.starts_with("sha256:")) return text::ascii_lower(d.substr(7));
    if (d.size() != 64) return std::nullopt;
    for (char c : d)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    return text::ascii_lower(d);
}

core::Result<std::string> validate_update_component(std::string_view value, std::string_view label) {
    std::string_view v = text::trim(value);
    bool ok = !v.empty() && v.size() <= 128 && v.find("..") == std::string_view::npos && v.front() != '.' &&
              v.back() != '.';
    for (char c : v) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '-' || c == '.' || c == '_';
        if (!plain) ok = false;
    }
    // The allowed characters hold no separator, so an accepted value is its own file name.
    if (ok && stdfs::path(v).filename() != stdfs::path(v)) ok = false;
    // The message quotes the value before trimming, so stray spaces show.
    if (!ok) return core::fail(std::string(label) + "不合法，已拒绝：" + core::json::quoted(value));
    return std::string(v);
}

std::optional<routing::GhAsset> pick_update_asset(const std::vector<routing::GhAsset>& assets) {
    const std::string_view wanted = platform();
    // The ending is the outer loop, so a ".tar.gz" late in the list wins over an earlier ".zip".
    for (std::string_view ending : {std::string_view(".tar.gz"), std::string_view(".zip")}) {
        for (const auto& asset : assets) {
            const std::string name = text::ascii_lower(asset.name);
            if (name.size() >= 4 && name.find(wanted) != std::string::npos && name.ends_with(ending)) return asset;
        }
    }
    return std::nullopt;
}

core::Result<stdfs::path> staged_update_path(const stdfs::path& folder, std::string_view file_name) {
    // The name is checked first, so a refused one creates no folder.
    auto name = validate_update_component(file_name, "更新包文件名");
    if (!name) return core::fail(std::move(name.error()));
    const std::string shown = core::fs::file_message(core::fs::FileMessage::Canonicalize, folder);
    if (auto made = core::fs::create_folders(folder); !made) return core::fail(std::move(made.error()).wrap(shown));
    std::error_code ec;
    // canonical needs an existing path, so the folder has to be created before this step.
    const stdfs::path canonical = stdfs::canonical(folder, ec);
    if (ec) return core::fail(core::fs::os_error(ec.value()).wrap(shown));
    const stdfs::path joined = canonical / *name;
    if (joined.parent_path() != canonical) return core::fail("更新包路径越出暂存目录，已拒绝");
    auto kind = core::fs::kind_of(joined);
    // A link here could lead a later write out of the folder, even though its name was accepted.
    if (kind && *kind == core::fs::Kind::Symlink) return core::fail("更新包目标是符号链接，已拒绝");
    return joined;
}

namespace {

bool plain_link(std::string_view link) {
    if (!text::ascii_istarts_with(link, "https://") && !text::ascii_istarts_with(link, "http://")) return false;
    if (link.size() > 2048) return false;
    auto sep = link.find("://");
    // At least one character must follow "://"; a scheme alone is refused.
    if (sep == std::string_view::npos || sep + 3 >= link.size()) return false;
    if (!text::is_valid_utf8(link)) return false;
    for (char32_t cp : text::decode_scalars(link)) {
        // 127 to 159 are DEL and the C1 controls. The test needs decoded code points, because
        // single bytes from 128 to 159 also occur inside ordinary UTF-8 characters.
        if (text::is_white_space(cp) || cp < 32 || (cp >= 127 && cp <= 159)) return false;
        if (cp < 128 && std::string_view("\"%&'();<>\\^`|").find(static_cast<char>(cp)) != std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

core::Status open_release_page(const std::optional<std::string>& url, std::string_view release_page) {
    // An absent or blank address falls back to the release page, which then passes through the
    // same check as a given one.
    std::string_view given = url ? text::trim(*url) : std::string_view();
    const std::string link(given.empty() ? release_page : given);
    if (!plain_link(link)) return core::fail("链接不合法，已拒绝打开：" + core::json::quoted(url ? *url : link));
    return core::os::open_in_explorer(stdfs::path(link));
}

std::string read_store_proxy_prefix(const stdfs::path& config_dir) {
    auto settings = store::load_store_settings(store::store_paths(config_dir));
    // A failed load looks the same to the caller as a prefix left empty.
    if (!settings) return {};
    return settings->github_proxy_prefix;
}

}  // namespace vorn::desktop::update
