#pragma once
// The updater's download routes: the file that remembers the route that last worked
// ("update_channel.toml"), the ordered route list, the updater's HTTP client and the mirror
// list kept in the release repository.
//
// A route is a kind ("last", "direct", "user", "mirror", "builtin") and a prefix put in front
// of the target address (`store::apply_github_proxy`); the direct route's prefix is empty.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "core/result.hpp"
#include "routing/records/update.hpp"

namespace vorn::core {
class Runtime;
}

namespace vorn::desktop::update {

namespace asio = boost::asio;

inline constexpr std::string_view channel_file_name = "update_channel.toml";

// The remembered prefix of folder/update_channel.toml; empty when the file is missing,
// unreadable or not of that shape. Blocking.
std::string load_channel_state(const std::filesystem::path& folder);
// Creates the folder ("无法创建 {folder}") and replaces the file ("序列化更新通道状态失败",
// "无法写入 {file}"). Blocking.
core::Status save_channel_state(const std::filesystem::path& folder, const routing::UpdateChannelState& state);

// A prefix trimmed of white space with every trailing "/" removed.
std::string normalize_proxy_prefix(std::string_view prefix);

struct RouteCandidate {
    std::string kind;
    std::string prefix;
    bool operator==(const RouteCandidate&) const = default;
};

// Appends (kind, normalised base) unless that base is listed already (the first keeps its
// place and kind).
void push_update_source(std::vector<RouteCandidate>& list, std::set<std::string, std::less<>>& seen,
                        std::string_view kind, std::string_view base);

// "last" (remembered, when not blank), "direct", "user" (when not blank), each non-blank
// mirror, then each built-in proxy; one entry per normalised prefix.
std::vector<RouteCandidate> route_candidates(std::string_view user_prefix, std::string_view remembered,
                                             const std::vector<std::string>& mirrors,
                                             const std::vector<std::string>& builtin_proxies);

// Moves the routes whose prefix is the normalised `preferred` to the front (stable), but only
// when the list holds such a route; true when it did.
bool prefer_route(std::vector<RouteCandidate>& routes, std::string_view preferred);

// The updater's client: the core client (system store; SSL_CERT_FILE is honoured), the user
// agent "VORN-Updater/1.2.4" and no other header, at most 10 redirects (each Location resolved
// against the address it answered), and one deadline over the whole exchange from the first
// request to the body's last byte.
class UpdaterClient {
public:
    UpdaterClient(core::Runtime& runtime, std::chrono::milliseconds limit);
    UpdaterClient(const UpdaterClient&) = delete;
    UpdaterClient& operator=(const UpdaterClient&) = delete;
    ~UpdaterClient();

    struct GetOptions {
        // Only "https://" addresses, the first and every redirect.
        bool https_only = false;
    };

    // GET `url`, following redirects; the final response (any status) with its body unread.
    asio::awaitable<core::http::ClientResult<core::http::ResponseStream>> get(std::string url, GetOptions options);
    // The same, with the whole body (at most `limit` bytes).
    asio::awaitable<core::http::ClientResult<core::http::ClientResponse>> fetch(std::string url, std::size_t limit,
                                                                                GetOptions options);

    static constexpr int max_redirects = 10;

private:
    std::chrono::milliseconds limit_;
    std::unique_ptr<core::http::Client> client_;
};

// Builds the client for a limit in whole seconds ("创建 HTTP 客户端失败" when it cannot be).
core::Result<std::unique_ptr<UpdaterClient>> updater_client(core::Runtime& runtime, std::chrono::milliseconds limit);

// The mirror prefixes of the repository's mirror list, fetched directly, then through the
// user's prefix, then through the mirror-list prefix; the first body that reads as
// RemoteMirrors wins (its entries normalised, blanks dropped). Empty when all fail.
asio::awaitable<std::vector<std::string>> fetch_remote_mirrors(UpdaterClient& client, std::string mirror_list_url,
                                                               std::string user_prefix,
                                                               std::string mirror_list_prefix);

}  // namespace vorn::desktop::update
