/*
 * Judges one web sign-in with the gateway's own access decision and its shared wrong-key counter.
 * The order matters: the lock is checked first, then the key, and only then is the count raised or
 * cleared.
 */
#include "commands/web_login.hpp"

#include <string>
#include <vector>

#include "gateway/server/access.hpp"
#include "gateway/server/state.hpp"

namespace vorn::commands {

WebLoginVerdict judge_web_login(const AppRuntime& runtime, const routing::AppConfig& config,
                                const core::http::Headers& headers, const core::http::Peer& peer) {
    using Kind = WebLoginVerdict::Kind;
    // With LAN access off, a loopback peer is neither locked out nor counted, and its refusals
    // carry no failure number.
    const bool counted = !peer.loopback || config.allow_lan_access;
    gateway::KeyGuesses& guesses = runtime.gateway->key_guesses;
    const std::string counted_as = gateway::KeyGuesses::counted_as(peer.loopback, peer.address);
    // One steady-clock reading serves both the lock check and the count, so they agree on the
    // time.
    const auto now = runtime.gateway->proxy.timing.steady_now();
    if (counted) {
        if (auto wait = guesses.locked(counted_as, now)) return {Kind::Locked, *wait, std::nullopt};
    }
    gateway::PeerInfo info{!peer.address.empty(), peer.loopback, peer.address};
    // From another machine only the gateway key signs in: client keys are handed to API users.
    std::vector<std::string> client_keys;
    if (info.present && info.loopback) client_keys = *gateway::enabled_client_keys(runtime.gateway);
    auto locals = config.allow_lan_access ? gateway::local_interface_addresses() : std::vector<std::string>{};
    if (gateway::decide_access(headers, info, config, client_keys, locals) != gateway::AccessVerdict::Allow) {
        if (!counted) return {Kind::Refused, std::chrono::seconds{0}, std::nullopt};
        return {Kind::Refused, std::chrono::seconds{0}, gateway::count_wrong_key(guesses, counted_as, now)};
    }
    // Being allowed is not enough to clear the count; the request must present the gateway key
    // itself.
    if (counted && gateway::presents_gateway_key(headers, config)) guesses.succeeded(counted_as);
    return {Kind::Allowed, std::chrono::seconds{0}, std::nullopt};
}

}  // namespace vorn::commands
