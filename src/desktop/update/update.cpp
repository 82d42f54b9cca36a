#include "desktop/update/update.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/record/record.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "desktop/update/channel.hpp"
#include "desktop/update/package.hpp"
#include "store/git.hpp"

namespace vorn::desktop::update {

namespace http = core::http;
namespace stdfs = std::filesystem;
using routing::GhRelease;
using routing::UpdateInfo;
using routing::UpdateProgress;

namespace {

constexpr std::size_t listing_limit = std::size_t{8} << 20;

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

std::string status_text(const http::ResponseHead& head) {
    std::string out = "HTTP " + std::to_string(head.status);
    if (!head.reason.empty()) out += " " + head.reason;
    return out;
}

bool success(int status) { return status >= 200 && status <= 299; }

std::string size_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " 字节";
}

// One listing through one address: the release, or the failure line's text after the label.
struct ListingAttempt {
    std::optional<GhRelease> release;
    std::string failure;
};

asio::awaitable<ListingAttempt> fetch_listing(UpdaterClient& client, std::string url,
                                              UpdaterClient::GetOptions options) {
    ListingAttempt out;
    auto stream = co_await client.get(std::move(url), options);
    if (!stream) {
        out.failure = stream.error().message;
        co_return out;
    }
    if (!success(stream->status())) {
        out.failure = status_text(stream->head());
        co_return out;
    }
    auto body = co_await stream->read_all(listing_limit);
    if (!body) {
        out.failure = "解析失败 (" + body.error().message + ")";
        co_return out;
    }
    auto release = core::record::read_json<GhRelease>(*body);
    if (!release) {
        out.failure = "解析失败 (" + release.error().message + ")";
        co_return out;
    }
    out.release = std::move(*release);
    co_return out;
}

template <class F>
auto blocking(const UpdateEnvironment& env, F fn) {
    return env.runtime->run_blocking(std::move(fn));
}

std::optional<std::uint64_t> content_length(const http::ResponseStream& stream) {
    auto v = stream.headers().get("content-length");
    if (!v) return std::nullopt;
    std::string_view t = core::text::trim(*v);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return n;
}

// The routes of this run: the remembered one, the user's, the repository's mirror list and
// the built-in proxies.
asio::awaitable<std::vector<RouteCandidate>> load_routes(const UpdateEnvironment& env, UpdaterClient& client,
                                                         const std::string& user) {
    const stdfs::path folder = env.config_dir;
    const std::string last = co_await blocking(env, [&] { return load_channel_state(folder); });
    std::string mirror_list = env.settings.mirror_list_url();
    std::string mirror_prefix = env.settings.mirror_list_prefix;
    const std::vector<std::string> mirrors =
        co_await fetch_remote_mirrors(client, std::move(mirror_list), user, std::move(mirror_prefix));
    co_return route_candidates(user, last, mirrors, env.settings.builtin_proxies);
}

}  // namespace

std::string download_message(std::uint64_t downloaded, std::optional<std::uint64_t> length) {
    if (length && *length != 0) {
        const double percent = static_cast<double>(downloaded) / static_cast<double>(*length) * 100.0;
        return fmt::format("下载中 {:.0f}%", percent);
    }
    return "已下载 " + std::to_string(downloaded / 1024) + " KB";
}

asio::awaitable<core::Result<UpdateInfo>> check_app_update(UpdateEnvironment env) {
    const stdfs::path folder = env.config_dir;
    const std::string user = co_await blocking(env, [&] { return read_store_proxy_prefix(folder); });
    auto client = updater_client(*env.runtime, env.check_limit);
    if (!client) co_return core::fail(std::move(client.error()));
    const std::vector<RouteCandidate> routes = co_await load_routes(env, **client, user);

    const std::string target = env.settings.latest_release_url();
    std::vector<std::string> lines;
    std::optional<GhRelease> release;
    const RouteCandidate* answered = nullptr;
    for (const auto& route : routes) {
        const UpdaterClient::GetOptions plain;
        std::string url = store::apply_github_proxy(route.prefix, target);
        ListingAttempt attempt = co_await fetch_listing(**client, std::move(url), plain);
        if (!attempt.release) {
            lines.push_back(route.kind + ": " + attempt.failure);
            continue;
        }
        release = std::move(attempt.release);
        answered = &route;
        break;
    }
    if (!release) co_return core::fail("无法访问 GitHub 检查更新。已尝试直连/代理/镜像。\n" + joined_lines(lines));

    const routing::UpdateChannelState state{answered->prefix};
    (void)co_await blocking(env, [&] { return save_channel_state(folder, state); });

    UpdateInfo info;
    info.current_version = std::string(current_version);
    info.latest_version = latest_version_of(release->tag_name);
    info.update_available = version_is_newer(info.latest_version, current_version);
    info.release_notes = release->body;
    info.release_url = release->html_url.empty() ? env.settings.release_page_url() : release->html_url;
    if (auto asset = pick_update_asset(release->assets)) {
        info.asset_name = asset->name;
        info.asset_url = asset->browser_download_url;
        info.asset_sha256 = normalize_asset_digest(asset->digest);
    }
    info.channel_label = answered->kind;
    info.channel_prefix = answered->prefix;
    info.platform = std::string(platform());
    co_return info;
}

namespace {

// What one route delivered.
enum class Delivery { Failed, Mismatched, Matched };

struct DownloadState {
    std::string bytes;
    std::vector<std::string> lines;
    bool mismatched = false;
};

asio::awaitable<Delivery> download_through(UpdaterClient& client, const UpdateEnvironment& env,
                                           const RouteCandidate& route, const std::string& asset_url,
                                           const std::string& digest, const ProgressSink& progress,
                                           DownloadState& state) {
    auto failed = [&](std::string_view why) {
        state.lines.push_back(route.kind + ": " + std::string(why));
        state.bytes.clear();
        state.bytes.shrink_to_fit();
        return Delivery::Failed;
    };
    const UpdaterClient::GetOptions plain;
    std::string url = store::apply_github_proxy(route.prefix, asset_url);
    auto stream = co_await client.get(std::move(url), plain);
    if (!stream) co_return failed("请求失败");
    if (!success(stream->status())) co_return failed(status_text(stream->head()));
    const std::optional<std::uint64_t> length = content_length(*stream);
    const std::string over_cap = "文件超过大小上限 " + size_text(env.max_download);
    if (length && *length > env.max_download) co_return failed(over_cap);
    state.bytes.clear();
    if (length) state.bytes.reserve(static_cast<std::size_t>(*length));
    std::uint64_t downloaded = 0;
    for (;;) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk) co_return failed("下载中断（" + chunk.error().message + "）");
        if (!*chunk) break;
        downloaded += (*chunk)->size();
        if (downloaded > env.max_download) co_return failed(over_cap);
        state.bytes += **chunk;
        progress(UpdateProgress{"download", downloaded, length, download_message(downloaded, length)});
    }
    if (state.bytes.empty()) co_return failed("空响应");

    const std::uint64_t size = state.bytes.size();
    progress(UpdateProgress{"verify", size, size, "校验文件…"});
    const std::string actual = core::crypto::sha256_hex(state.bytes);
    if (actual.size() != digest.size() || !core::text::ascii_iequals(actual, digest)) {
        state.mismatched = true;
        failed("校验失败");
        co_return Delivery::Mismatched;
    }
    co_return Delivery::Matched;
}

}  // namespace

asio::awaitable<core::Result<routing::UpdateApplyResult>> apply_app_update(UpdateEnvironment env, UpdateInfo info,
                                                                           ProgressSink progress) {
    if (!progress) progress = [](const UpdateProgress&) {};
    if (!info.update_available) co_return core::fail("当前已是最新版本");
    if (!info.asset_url) co_return core::fail(std::string(no_package_text));
    if (!info.asset_sha256) co_return core::fail(std::string(no_digest_text));
    auto page_name = validate_update_component(info.asset_name.value_or("update.bin"), "更新包文件名");
    if (!page_name) co_return core::fail(std::move(page_name.error()));
    auto version = validate_update_component(info.latest_version, "版本号");
    if (!version) co_return core::fail(std::move(version.error()));

    progress(UpdateProgress{"download", 0, std::nullopt, "正在下载…"});
    const stdfs::path folder = env.config_dir;
    const std::string user = co_await blocking(env, [&] { return read_store_proxy_prefix(folder); });
    auto client = updater_client(*env.runtime, env.download_limit);
    if (!client) co_return core::fail(std::move(client.error()));

    // The listing straight from the release host: the only source of the digest.
    auto listing_client = updater_client(*env.runtime, env.check_limit);
    if (!listing_client) co_return core::fail(std::move(listing_client.error()));
    UpdaterClient::GetOptions direct_https;
    direct_https.https_only = true;
    std::string listing_url = env.settings.latest_release_url();
    ListingAttempt listing = co_await fetch_listing(**listing_client, std::move(listing_url), direct_https);
    listing_client->reset();
    if (!listing.release)
        co_return core::fail(core::Error(std::string(listing_unreachable_text), {listing.failure}));
    if (latest_version_of(listing.release->tag_name) != *version) co_return core::fail(std::string(release_changed_text));
    auto asset = pick_update_asset(listing.release->assets);
    if (!asset) co_return core::fail(std::string(no_package_text));
    const std::optional<std::string> digest = normalize_asset_digest(asset->digest);
    if (!digest) co_return core::fail(std::string(no_digest_text));
    auto file_name = validate_update_component(asset->name, "更新包文件名");
    if (!file_name) co_return core::fail(std::move(file_name.error()));

    std::vector<RouteCandidate> routes = co_await load_routes(env, **client, user);
    prefer_route(routes, info.channel_prefix);

    DownloadState state;
    const RouteCandidate* delivered = nullptr;
    for (const auto& route : routes) {
        Delivery d = co_await download_through(**client, env, route, asset->browser_download_url, *digest, progress,
                                               state);
        if (d == Delivery::Matched) {
            delivered = &route;
            break;
        }
    }
    client->reset();
    if (!delivered) {
        if (state.mismatched) co_return core::fail(std::string(digest_mismatch_text));
        co_return core::fail("下载更新失败。已尝试直连/代理/镜像。\n" + joined_lines(state.lines));
    }

    const routing::UpdateChannelState remembered{delivered->prefix};
    (void)co_await blocking(env, [&] { return save_channel_state(folder, remembered); });

    const std::string bytes = std::move(state.bytes);
    const std::uint64_t size = bytes.size();
    const stdfs::path version_dir = folder / "updates" / *version;
    auto stored = co_await blocking(env, [&]() -> core::Result<stdfs::path> {
        if (auto made = core::fs::create_folders(version_dir); !made)
            return core::fail(std::move(made.error()).wrap(core::fs::file_message(core::fs::FileMessage::Create, version_dir)));
        auto path = staged_update_path(version_dir, *file_name);
        if (!path) return path;
        if (auto written = core::fs::write_atomic(*path, bytes); !written)
            return core::fail(std::move(written.error()).wrap(core::fs::file_message(core::fs::FileMessage::Write, *path)));
        return path;
    });
    if (!stored) co_return core::fail(std::move(stored.error()));

    progress(UpdateProgress{"install", size, size, "准备安装…"});
    const stdfs::path package = *stored;
    const UnpackLimits limits = env.unpack;
    auto ran = co_await blocking(env, [&] { return run_update_package(package, limits); });
    if (!ran) co_return core::fail(std::move(ran.error()));
    co_return routing::UpdateApplyResult{ran->message, ran->will_exit, delivered->kind};
}

}  // namespace vorn::desktop::update
