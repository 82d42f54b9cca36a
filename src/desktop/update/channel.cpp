#include "desktop/update/channel.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/lists/order.hpp"
#include "core/record/record.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "desktop/update/settings.hpp"
#include "store/git.hpp"

namespace vorn::desktop::update {

namespace http = core::http;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

std::string load_channel_state(const std::filesystem::path& folder) {
    auto text = core::fs::read_file(folder / channel_file_name);
    if (!text) return {};
    return routing::read_update_channel_state(*text).last_prefix;
}

core::Status save_channel_state(const std::filesystem::path& folder, const routing::UpdateChannelState& state) {
    if (auto made = core::fs::create_folders(folder); !made)
        return core::fail(std::move(made.error()).wrap(core::fs::file_message(core::fs::FileMessage::Create, folder)));
    auto text = routing::write_update_channel_state(state);
    if (!text) return core::fail(std::move(text.error()).wrap("序列化更新通道状态失败"));
    const auto file = folder / channel_file_name;
    if (auto written = core::fs::write_atomic(file, *text); !written)
        return core::fail(std::move(written.error()).wrap(core::fs::file_message(core::fs::FileMessage::Write, file)));
    return core::ok();
}

std::string normalize_proxy_prefix(std::string_view prefix) {
    std::string_view p = core::text::trim(prefix);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
}

void push_update_source(std::vector<RouteCandidate>& list, std::set<std::string, std::less<>>& seen,
                        std::string_view kind, std::string_view base) {
    std::string normal = normalize_proxy_prefix(base);
    if (seen.contains(normal)) return;
    seen.insert(normal);
    list.push_back(RouteCandidate{std::string(kind), std::move(normal)});
}

std::vector<RouteCandidate> route_candidates(std::string_view user_prefix, std::string_view remembered,
                                             const std::vector<std::string>& mirrors,
                                             const std::vector<std::string>& builtin_proxies) {
    std::vector<RouteCandidate> list;
    std::set<std::string, std::less<>> seen;
    auto blank = [](std::string_view s) { return core::text::trim(s).empty(); };
    if (!blank(remembered)) push_update_source(list, seen, "last", remembered);
    push_update_source(list, seen, "direct", "");
    if (!blank(user_prefix)) push_update_source(list, seen, "user", user_prefix);
    for (const auto& m : mirrors)
        if (!blank(m)) push_update_source(list, seen, "mirror", m);
    for (const auto& b : builtin_proxies) push_update_source(list, seen, "builtin", b);
    return list;
}

bool prefer_route(std::vector<RouteCandidate>& routes, std::string_view preferred) {
    if (core::text::trim(preferred).empty()) return false;
    const std::string normal = normalize_proxy_prefix(preferred);
    bool listed = std::any_of(routes.begin(), routes.end(), [&](const RouteCandidate& r) { return r.prefix == normal; });
    if (!listed) return false;
    core::lists::stable_sort_by(routes, [&](const RouteCandidate& a, const RouteCandidate& b) {
        return core::lists::preferred_first(preferred, a.prefix, b.prefix);
    });
    return true;
}

// ---- the client ----

UpdaterClient::UpdaterClient(core::Runtime& runtime, std::chrono::milliseconds limit)
    : limit_(limit), client_(std::make_unique<http::Client>(runtime)) {}

UpdaterClient::~UpdaterClient() = default;

namespace {

http::ClientError other_error(std::string message) { return http::ClientError{http::ErrorKind::Other, std::move(message)}; }

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme of an absolute address, lower-cased ("" when it has none we can read).
std::string scheme_of(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return {};
    return core::text::ascii_lower(parsed->scheme());
}

}  // namespace

asio::awaitable<http::ClientResult<http::ResponseStream>> UpdaterClient::get(std::string url, GetOptions options) {
    const auto deadline = Clock::now() + limit_;
    std::string current = std::move(url);
    for (int hop = 0;; ++hop) {
        const std::string scheme = scheme_of(current);
        if (scheme != "https" && (options.https_only || scheme != "http"))
            co_return std::unexpected(other_error(options.https_only ? "only https addresses are allowed: " + current
                                                                     : "unsupported address: " + current));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            co_return std::unexpected(http::ClientError{http::ErrorKind::Timeout, "timed out before " + current});
        http::ClientRequest request;
        request.url = current;
        request.headers.add("user-agent", user_agent);
        request.timeouts.connect = std::min(request.timeouts.connect, left);
        request.timeouts.head = std::min(request.timeouts.head, left);
        request.timeouts.idle = std::min(request.timeouts.idle, left);
        request.timeouts.total = left;
        auto sent = co_await client_->send(std::move(request));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (!is_redirect(sent->status())) co_return std::move(*sent);
        auto location = sent->headers().get("location");
        if (!location) co_return std::move(*sent);
        if (hop >= max_redirects) co_return std::unexpected(other_error("too many redirects from " + current));
        auto base = urls::parse_uri(current);
        auto ref = urls::parse_uri_reference(*location);
        if (!base || !ref) co_return std::unexpected(other_error("unreadable redirect address: " + std::string(*location)));
        urls::url next;
        if (auto resolved = urls::resolve(*base, *ref, next); !resolved)
            co_return std::unexpected(other_error("unreadable redirect address: " + std::string(*location)));
        next.remove_fragment();
        current = std::string(next.buffer());
    }
}

asio::awaitable<http::ClientResult<http::ClientResponse>> UpdaterClient::fetch(std::string url, std::size_t limit,
                                                                              GetOptions options) {
    auto stream = co_await get(std::move(url), options);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    http::ClientResponse out;
    out.head = stream->head();
    auto body = co_await stream->read_all(limit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    out.body = std::move(*body);
    co_return out;
}

core::Result<std::unique_ptr<UpdaterClient>> updater_client(core::Runtime& runtime, std::chrono::milliseconds limit) {
    try {
        return std::make_unique<UpdaterClient>(runtime, limit);
    } catch (const std::exception& e) {
        return core::fail(core::Error("创建 HTTP 客户端失败", {e.what()}));
    }
}

// ---- the mirror list ----

asio::awaitable<std::vector<std::string>> fetch_remote_mirrors(UpdaterClient& client, std::string mirror_list_url,
                                                               std::string user_prefix,
                                                               std::string mirror_list_prefix) {
    constexpr std::size_t body_limit = 1u << 20;
    const std::vector<std::string> prefixes{"", normalize_proxy_prefix(user_prefix), mirror_list_prefix};
    for (const auto& prefix : prefixes) {
        std::string url = store::apply_github_proxy(prefix, mirror_list_url);
        const UpdaterClient::GetOptions plain;
        auto answer = co_await client.fetch(std::move(url), body_limit, plain);
        if (!answer || answer->status() < 200 || answer->status() > 299) continue;
        auto list = core::record::read_json<routing::RemoteMirrors>(answer->body);
        if (!list) continue;
        std::vector<std::string> out;
        for (const auto& m : list->mirrors) {
            std::string normal = normalize_proxy_prefix(m);
            if (!normal.empty()) out.push_back(std::move(normal));
        }
        co_return out;
    }
    co_return std::vector<std::string>{};
}

}  // namespace vorn::desktop::update
