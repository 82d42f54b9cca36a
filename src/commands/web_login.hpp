#pragma once
// The web interface's sign-in judged on the gateway: the key tried decided like a gateway
// request's, and the failures counted with the gateway's own wrong keys, so that a peer guessing
// on either port is locked out on both.

#include <chrono>
#include <cstddef>
#include <optional>

#include "commands/runtime.hpp"
#include "core/http/headers.hpp"
#include "core/http/server.hpp"
#include "routing/records/settings.hpp"

namespace vorn::commands {

struct WebLoginVerdict {
    enum class Kind { Allowed, Refused, Locked };
    Kind kind = Kind::Refused;
    std::chrono::seconds retry_after{0};  // Locked: how long the peer waits
    std::optional<std::size_t> failures;  // Refused and counted: the peer's failures so far
};

// One sign-in: `headers` holds the key tried as "x-api-key" (absent when none was presented)
// and the request's "host" and "origin"; `config` the configuration it is judged by. Guesses
// are counted per peer: every peer from another machine, and this machine's own (all its
// loopback addresses as one) once the web interface is open to the LAN. A counted peer locked
// out is Locked before its key is looked at; a refused key counts one failure; the gateway key
// clears the count (a client key signs in from this machine alone, and clears nothing).
WebLoginVerdict judge_web_login(const AppRuntime& runtime, const routing::AppConfig& config,
                                const core::http::Headers& headers, const core::http::Peer& peer);

}  // namespace vorn::commands
