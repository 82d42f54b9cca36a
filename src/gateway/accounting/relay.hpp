#pragma once
// The relays between an upstream answer and the client. Each is a BodyStream around an inner
// one and hands chunks on as they arrive, observing usage on the way into the answer's
// UsageAccount:
//
//   model_rewrite_relay   an event stream is relayed event by event (an event ends with LF LF,
//                         CR LF CR LF or CR CR), each "data:" JSON with a top-level `model`
//                         rewritten to the client's model name; a JSON answer (its first
//                         non-blank byte is "{") is held to its end and rewritten once, keys
//                         sorted. A pending event above 16 MiB, or a held answer above 64 MiB,
//                         fails the body.
//   usage_observer_body   passes every chunk on unchanged and reads the usage of its events
//                         (or of the whole JSON answer at its end).
//
// An error of the inner body after the answer was committed marks the account failed (the
// key's last error, a WARN, the path's hook) and is passed on: a streamed answer then ends with
// the path's notice (`ending_on_break`). A body read to its end finishes the account (the log-only estimate
// when no usage was counted).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/http/sse.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/server/state_fwd.hpp"
#include "gateway/accounting/usage_account.hpp"

namespace vorn::gateway {

BodyPtr model_rewrite_relay(BodyPtr inner, UsageAccountPtr account, std::string model);
BodyPtr usage_observer_body(BodyPtr inner, UsageAccountPtr account);

// The upstream's status, its headers except `content-length`, and its body through
// `model_rewrite_relay`: `whole` when the body was read already, else as it arrives.
ProxyAnswer relay_upstream_answer(core::http::ResponseStream upstream, UsageAccountPtr account, std::string model,
                                  std::optional<std::string> whole = std::nullopt);

// An answer built elsewhere (converted, passed through) with its body observed for usage
// (every ledger of the account; what another relay of the same account already counted is not
// counted again). Unchanged without an account.
ProxyAnswer wrap_answer_for_accounting(ProxyAnswer answer, UsageAccountPtr account);

// The non-streamed chat-completions answer from its buffered body: usage counted (or its
// estimate logged), `model` replaced (keys sorted), status 200, "application/json".
ProxyAnswer finish_buffered_chat_answer(std::string_view body, std::string_view model, const UsageAccountPtr& account);

// One of the gateway's requests in progress: `active_requests` goes up when it is made and
// down exactly once, when it is released or destroyed (a body read to its end, a client gone,
// a server stopping).
class ActiveRequest {
public:
    explicit ActiveRequest(GatewayState state);
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;
    ~ActiveRequest();
    void release();

private:
    GatewayState state_;
    bool held_ = true;
};

}  // namespace vorn::gateway
