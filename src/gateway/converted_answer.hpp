#pragma once
// A 2xx chat-completions answer converted for the client through an adapter's translator
// (adapters/common/chat_translator.hpp): an event stream converted on the fly, or a whole JSON
// answer converted at once (as the client's event sequence when the client asked for a stream).
//
// Nothing is committed to the client before the answer has shown it is one: a stream is read
// up to its first data payload, a whole answer completely. An error body or an error chunk
// found there, a read failure and a body that does not convert come back as a failure for the
// path to classify. After that, an upstream break ends the client's stream with the
// translator's error event and marks the answer's account failed. The converted answer's
// usage goes to the answer's account (traffic, pool key, client key) as it becomes known.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

#include "adapters/common/chat_translator.hpp"
#include "core/http/headers.hpp"
#include "gateway/body.hpp"
#include "gateway/usage_account.hpp"

namespace vorn::gateway {

// Reading the upstream failed before anything was committed (transport, time limit, size).
struct AnswerReadFailure {
    std::string message;
};
// The answer does not convert (a whole answer that is not JSON).
struct AnswerNotConvertible {
    std::string message;
};

using ConvertedAnswer =
    std::variant<ProxyAnswer, adapters::common::UpstreamErrorReport, AnswerReadFailure, AnswerNotConvertible>;

// True when the answer's `content-type` (visible ASCII) names an event stream.
bool is_event_stream(const core::http::Headers& headers);

// Converts the answer body: as an event stream when `event_stream`, else as a whole answer.
asio::awaitable<ConvertedAnswer> convert_chat_answer(const adapters::common::ChatTranslator& translator,
                                                     BodyPtr source, bool event_stream, UsageAccountPtr account);

}  // namespace vorn::gateway
