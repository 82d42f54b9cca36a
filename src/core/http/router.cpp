/*
 * Builds responses, stores routes by group and turns a request into the coroutine that answers it.
 * Route setup fills each group's tables, and match() later scans them in insertion order,
 * comparing paths exactly. The Match it returns points into those tables, so groups must not gain
 * routes while a Match is in use. dispatch() runs the matched group's guards before the handler,
 * and error answers fall back from the group's shape to the router's and then to plain text.
 */
#include <utility>

#include "core/http/server.hpp"

namespace vorn::core::http {

Response Response::text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

Response Response::streaming(int status, Headers headers, BodyProducer producer) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.stream = std::move(producer);
    return r;
}

// The response is taken by value so that it lives in the coroutine frame until the caller awaits
// it.
asio::awaitable<Response> ready_response(Response response) { co_return response; }

RouteGroup& RouteGroup::route(std::string method, std::string path, Handler handler) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
    return *this;
}

RouteGroup& RouteGroup::route_any(std::string path, Handler handler) {
    // The empty method is the wildcard that match_method() tests for.
    routes_.push_back(Route{std::string(), std::move(path), std::move(handler)});
    return *this;
}

RouteGroup& RouteGroup::catch_all(Handler handler) {
    catch_all_ = std::move(handler);
    return *this;
}

RouteGroup& RouteGroup::guard(Guard guard) {
    guards_.push_back(std::move(guard));
    return *this;
}

RouteGroup& RouteGroup::head_guard(Guard guard) {
    head_guards_.push_back(std::move(guard));
    return *this;
}

RouteGroup& RouteGroup::error_body(ErrorBody make) {
    error_body_ = std::move(make);
    return *this;
}

RouteGroup& RouteGroup::body_failure(BodyFailureAnswer answer) {
    body_failure_ = std::move(answer);
    return *this;
}

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

RouteGroup& Router::group() {
    // Groups are held by pointer, so growing the vector moves no group and earlier references stay
    // good.
    groups_.push_back(std::make_unique<RouteGroup>());
    return *groups_.back();
}

Router& Router::error_body(ErrorBody make) {
    error_body_ = std::move(make);
    return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m = match_method(method, path);
    // HEAD gets the GET route of the path when it has no route of its own (the server then
    // sends the answer's head without its body).
    if (!m.handler && m.status == 405 && method == "HEAD") {
        // Only a 405 is retried, since a 404 means no route has the path under any method. If GET
        // finds nothing either, the first result stands with its allow list.
        Match get = match_method("GET", path);
        if (get.handler) return get;
    }
    return m;
}

Router::Match Router::match_method(std::string_view method, std::string_view path) const {
    Match m;
    for (const auto& g : groups_) {
        for (const auto& r : g->routes_) {
            if (r.path != path) continue;
            // The first group that has the path shapes the 405, unless a later route also fits the
            // method and its group takes over below.
            if (!m.group) m.group = g.get();
            if (r.method.empty() || r.method == method) {
                m.group = g.get();
                m.handler = &r.handler;
                m.status = 0;
                m.allow.clear();
                return m;
            }
            // Routes for GET and POST on one path, asked for DELETE, give "GET, POST"; a method
            // registered twice is listed twice.
            if (!m.allow.empty()) m.allow += ", ";
            m.allow += r.method;
        }
    }
    // A known path with a wrong method ends here, so a catch-all never hides the 405.
    if (m.group) {
        m.status = 405;
        return m;
    }
    for (const auto& g : groups_) {
        if (g->catch_all_) {
            m.group = g.get();
            m.handler = &*g->catch_all_;
            return m;
        }
    }
    m.status = 404;
    return m;
}

Response Router::error(const RouteGroup* group, int status, std::string_view message) const {
    if (group && group->error_body_) return group->error_body_(status, message);
    if (error_body_) return error_body_(status, message);
    return Response::text(status, std::string(message));
}

std::optional<Response> Router::check_head(const RouteGroup* group, const Request& head) const {
    if (!group) return std::nullopt;
    for (const auto& guard : group->head_guards_) {
        std::optional<Response> refused = guard(head);
        if (refused) return refused;
    }
    return std::nullopt;
}

Response Router::body_failure(const RouteGroup* group, const Request& head, BodyFailure kind,
                              std::string_view error) const {
    if (group && group->body_failure_) return group->body_failure_(head, kind, error);
    if (kind == BodyFailure::TimedOut) return this->error(group, 408, "request body not received in time");
    return this->error(group, 400, "request body could not be read");
}

// A plain function handing on the handler's coroutine: no frame of its own.
asio::awaitable<Response> Router::dispatch(Request& request) const {
    // This runs when dispatch() is called, not when its result is awaited, so a throwing guard
    // throws out of the call itself. The handler keeps a reference to the request, which must
    // outlive the returned coroutine.
    Match m = match(request.method, request.path);
    if (m.group) {
        for (const auto& guard : m.group->guards_) {
            std::optional<Response> refused = guard(request);
            if (refused) return ready_response(std::move(*refused));
        }
    }
    if (m.handler) return (*m.handler)(request);
    if (m.status == 405) {
        Response r = error(m.group, 405, "method not allowed");
        r.headers.set("allow", m.allow);
        return ready_response(std::move(r));
    }
    // A 404 has no group, so the router's own error shape applies.
    return ready_response(error(nullptr, 404, "not found"));
}

}  // namespace vorn::core::http
