// The HTTP server's face: the texts of its peers and listen failures. Its parts: the listener
// (listener.cpp: binding it, stopping, waiting for the connections to end), the server's state
// (server_state.hpp), the body budget (body_budget.cpp), the session (session.cpp,
// session_answer.cpp) and the hang-up watch (hangup_watch.cpp).

#include "core/http/server.hpp"

namespace vorn::core::http {

std::string Peer::text() const {
    return bracket_host(address) + ":" + std::to_string(port);
}

std::string ListenError::text() const {
    if (os_code == 0) return message;
    return message + " (os error " + std::to_string(os_code) + ")";
}

std::string bracket_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return "[" + std::string(host) + "]";
    return std::string(host);
}

}  // namespace vorn::core::http
