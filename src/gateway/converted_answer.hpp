#pragma once
// A 2xx chat-completions answer converted for the client through an adapter's translator
// (adapters/common/chat_translator.hpp): an event stream converted on the fly, or a whole JSON
// answer converted at once (as the client's event sequence when the client asked for a stream).
//
// Nothing is committed to the client before the answer has shown it is one: a stream is read
// up to its first data payload, a whole answer completely. An error body or an error chunk
// found there, a read failure and a body that does not convert come back as a failure for
// the path to classify; after that, an upstream break ends the client's stream with the
// translator's error event. The converted answer's token usage is counted in the traffic
// statistics when it ends.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "adapters/common/chat_translator.hpp"
#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "gateway/state.hpp"
#include "gateway/upstream_request.hpp"

namespace vorn::gateway {

// An upstream answer body: chunks already read (by a peek), then the rest of the upstream.
struct ChatAnswerSource {
    std::vector<std::string> chunks;
    std::shared_ptr<core::http::ResponseStream> rest;  // may be null when everything was read
};

// Reading the upstream failed before anything was committed (transport, time limit).
struct AnswerReadFailure {
    std::string message;
};
// The answer does not convert (a whole answer that is not JSON).
struct AnswerNotConvertible {
    std::string message;
};

using ConvertedAnswer =
    std::variant<core::http::Response, adapters::common::UpstreamErrorReport, AnswerReadFailure, AnswerNotConvertible>;

// True when the answer's `content-type` (visible ASCII) names an event stream.
bool is_event_stream(const core::http::Headers& headers);

// Converts the answer: as an event stream when `event_stream`, else as a whole answer. The
// usage goes to the traffic statistics under the labels' client and provider.
asio::awaitable<ConvertedAnswer> convert_chat_answer(GatewayState state, const adapters::common::ChatTranslator& translator,
                                                     ChatAnswerSource source, bool event_stream,
                                                     AccountingLabels labels);

}  // namespace vorn::gateway
