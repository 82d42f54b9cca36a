#pragma once
// What the inbound handlers read from a request body before a path takes it: the model it asks
// for and whether it wants a stream.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/scan.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// The model name of a request body: its `model` string, trimmed, when that is not blank; else
// `fallback` ("orvel" for every path).
std::string requested_model(std::string_view body, std::string_view fallback = routing::default_public_model_id);

// True only when the body is JSON and its `stream` member is the boolean true.
bool request_wants_stream(std::string_view body);

// Both of the above, read in one walk of the body.
struct ModelAndStream {
    std::string model;
    bool stream = false;
    // The body opens as a JSON object or array (after blanks) but the JSON reader refuses it (a
    // number out of range, a cut text): it is no request to send anywhere.
    bool unreadable_json = false;
};
ModelAndStream requested_model_and_stream(std::string_view body,
                                          std::string_view fallback = routing::default_public_model_id);

// What the chat-completions path reads from a request body, in one walk: the model and stream as
// requested_model_and_stream gives them, whether it offers tools as body_has_tools tells, and the
// body's sorted copy opened for the candidates' edits (prepare_chat_body) where the walk makes it.
struct ChatBodyRead {
    ModelAndStream asked;
    bool has_tools = false;
    std::optional<core::json::OpenSortedCopy> edit;
};
ChatBodyRead read_chat_body(std::string_view body, std::string_view fallback = routing::default_public_model_id);

}  // namespace vorn::gateway
