/*
 * Rewrites an Anthropic messages request as a chat-completions request. The body is parsed, then
 * anthropic_request_value_to_chat builds the message list, with the system text first and the
 * turns after it, and then carries over the sampling, limit, stop and tool settings. Turns made of
 * blocks go through convert_content_blocks, which picks a converter by role and may append several
 * messages, one or none. Strings are moved out of the parsed request where possible, so a member
 * must not be read again once its content has been converted.
 */
#include "adapters/anthropic_chat/request.hpp"

#include <utility>
#include <vector>

#include "adapters/anthropic_chat/block_text.hpp"
#include "adapters/common/json_members.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vorn::adapters::anthropic_chat {

namespace json = core::json;
using common::object_of;
using common::string_in;
using common::string_member;

namespace {

json::Value message(std::string_view role, json::Value content) {
    return object_of("role", role, "content", std::move(content));
}

json::Value image_part(std::string url) {
    return object_of("type", "image_url", "image_url", object_of("url", std::move(url)));
}

// The image_url part of an "image" block (its url or data taken), or nothing when its source is
// unusable.
std::optional<json::Value> image_block_part(json::Value& block) {
    auto* source = block.find("source");
    if (source == nullptr) return std::nullopt;
    const auto* media_type = source->get_string("media_type");
    if (media_type == nullptr) return std::nullopt;
    const auto* kind = source->get_string("type");
    if (kind == nullptr) return std::nullopt;
    if (*kind == "url") {
        if (auto* url = string_member(*source, "url")) return image_part(std::move(*url));
    } else if (*kind == "base64") {
        if (const auto* data = source->get_string("data")) {
            std::string url;
            // The 13 covers the two literals, 5 for "data:" and 8 for ";base64,". With "image/png"
            // (9) and the data "AAAA" (4), 26 characters are reserved, just the length of
            // "data:image/png;base64,AAAA".
            url.reserve(media_type->size() + data->size() + 13);
            url += "data:";
            url += *media_type;
            url += ";base64,";
            url += *data;
            return image_part(std::move(url));
        }
    }
    return std::nullopt;
}

// Each block is taken out of the list while it is converted, so that what it held is let go
// as soon as its part of the message is built.
void convert_user_blocks(json::Array blocks, json::Array& out) {
    // The blocks are sorted into three lists first, because the order written differs from the
    // order read: text "a", a tool_result, an image and text "b" give the tool message, then one
    // user message with the text "a\nb" followed by the image.
    std::vector<std::string> texts;
    json::Array images;
    json::Array tool_messages;
    for (auto& slot : blocks) {
        json::Value block = std::move(slot);
        const auto* type = block.get_string("type");
        if (type == nullptr) continue;
        if (*type == "text") {
            if (auto* t = string_member(block, "text")) texts.push_back(std::move(*t));
        } else if (*type == "image") {
            if (auto part = image_block_part(block)) images.push_back(std::move(*part));
        } else if (*type == "tool_result") {
            // The id points into the block, which lives until the end of this pass; moving the
            // content out leaves it untouched. A result without an id or content is still written,
            // with "" in its place.
            const auto* id = block.get_string("tool_use_id");
            auto* content = block.find("content");
            tool_messages.push_back(object_of("role", "tool", "tool_call_id", id ? *id : std::string(), "content",
                                              content ? content_text(std::move(*content)) : std::string()));
        }
    }
    // Tool results answer the assistant's tool_calls of the turn before: a strict
    // chat-completions upstream wants them right after it, so they go before the user's text.
    for (auto& m : tool_messages) out.push_back(std::move(m));
    // Without images the content is a plain string; with at least one it has to be an array of
    // parts. A turn that leaves neither texts nor images, such as one of tool results alone, adds
    // no user message.
    if (!texts.empty() && images.empty()) {
        out.push_back(message("user", join_lines(std::move(texts))));
    } else if (!images.empty()) {
        json::Array parts;
        // One place more than there are images, for the text part that goes in front.
        parts.reserve(images.size() + 1);
        if (!texts.empty()) {
            json::Value text_part = json::Value::object();
            text_part.set("type", "text");
            text_part.set("text", join_lines(std::move(texts)));
            parts.push_back(std::move(text_part));
        }
        for (auto& image : images) parts.push_back(std::move(image));
        out.push_back(message("user", std::move(parts)));
    }
}

// Builds at most one assistant message: texts and thinking are joined into its content, tool_use
// blocks become its tool_calls. Order is kept within each of the two, but whether a text stood
// before or after a call is not.
void convert_assistant_blocks(json::Array blocks, json::Array& out) {
    std::vector<std::string> texts;
    json::Array tool_calls;
    for (auto& slot : blocks) {
        json::Value block = std::move(slot);
        const auto* type = block.get_string("type");
        if (type == nullptr) continue;
        if (*type == "text") {
            if (auto* t = string_member(block, "text")) texts.push_back(std::move(*t));
        } else if (*type == "thinking") {
            // Thinking gets no member of its own in the chat message but is marked and joined in
            // as text: thinking "x" followed by text "y" gives "[thinking]\nx\ny".
            if (const auto* t = block.get_string("thinking")) texts.push_back("[thinking]\n" + *t);
        } else if (*type == "tool_use") {
            const auto* id = block.get_string("id");
            const auto* name = block.get_string("name");
            const auto* input = block.find("input");
            // Chat function arguments are a string that holds JSON, not an object: the input
            // {"b":1,"a":2} becomes the string {"a":2,"b":1}. A block without input gets "{}", so
            // that the string still parses.
            json::Value function =
                object_of("name", name ? *name : std::string("tool"), "arguments",
                          input ? json::write(*input, json::Style::Sorted) : std::string("{}"));
            tool_calls.push_back(
                object_of("id", id ? *id : std::string("tool"), "type", "function", "function", std::move(function)));
        }
    }
    // A turn with nothing but blocks of other types leaves no message, rather than an empty one.
    if (texts.empty() && tool_calls.empty()) return;
    json::Value m = json::Value::object();
    m.set("role", "assistant");
    // A message of tool calls alone carries an explicit null content instead of lacking the
    // member.
    if (!texts.empty()) m.set("content", join_lines(std::move(texts)));
    else m.set("content", nullptr);
    if (!tool_calls.empty()) m.set("tool_calls", std::move(tool_calls));
    out.push_back(std::move(m));
}

}  // namespace

void convert_content_blocks(std::string_view role, json::Array blocks, json::Array& out) {
    if (role == "user") {
        convert_user_blocks(std::move(blocks), out);
    } else if (role == "assistant") {
        convert_assistant_blocks(std::move(blocks), out);
    } else {
        // For other roles only text blocks count, and a turn whose joined text is empty adds no
        // message.
        std::vector<std::string> texts;
        for (auto& block : blocks) {
            const auto* type = block.get_string("type");
            if (type == nullptr || *type != "text") continue;
            if (auto* t = string_member(block, "text")) texts.push_back(std::move(*t));
        }
        auto joined = join_lines(std::move(texts));
        if (!joined.empty()) out.push_back(message(role, std::move(joined)));
    }
}

std::optional<json::Value> convert_anthropic_tool(const json::Value& tool) {
    const auto* name = tool.get_string("name");
    if (name == nullptr) return std::nullopt;
    const auto* description = tool.get_string("description");
    json::Value function = json::Value::object();
    function.set("name", *name);
    function.set("description", description ? *description : std::string());
    // The schema is copied unchanged, whatever its JSON type. An entry without one gets the schema
    // of an object with no properties, so the function still has "parameters".
    if (const auto* schema = tool.find("input_schema")) {
        function.set("parameters", *schema);
    } else {
        json::Value parameters = json::Value::object();
        parameters.set("type", "object");
        parameters.set("properties", json::Value::object());
        function.set("parameters", std::move(parameters));
    }
    json::Value out = json::Value::object();
    out.set("type", "function");
    out.set("function", std::move(function));
    return out;
}

json::Array convert_tool_list(const json::Array& tools) {
    json::Array out;
    out.reserve(tools.size());
    for (const auto& tool : tools) {
        if (auto converted = convert_anthropic_tool(tool)) out.push_back(std::move(*converted));
    }
    return out;
}

// Takes both the bare string and the object form: "any" and {"type":"any"} both give "required",
// while "auto" and "none" keep their names. {"type":"tool","name":"f"} becomes
// {"type":"function","function":{"name":"f"}}. A value that fits none of these is handed on
// unchanged, so a choice already in chat form passes through.
json::Value convert_tool_choice(const json::Value& choice) {
    auto by_type = [](std::string_view type) -> std::optional<json::Value> {
        if (type == "any") return json::Value("required");
        if (type == "auto") return json::Value("auto");
        if (type == "none") return json::Value("none");
        return std::nullopt;
    };
    if (const auto* s = choice.if_string()) {
        if (auto mapped = by_type(*s)) return *mapped;
        return choice;
    }
    if (choice.is_object()) {
        const auto* type = choice.get_string("type");
        if (type == nullptr) return choice;
        if (auto mapped = by_type(*type)) return *mapped;
        if (*type == "tool") {
            const auto* name = choice.get_string("name");
            json::Value function = json::Value::object();
            function.set("name", name ? *name : std::string());
            json::Value out = json::Value::object();
            out.set("type", "function");
            out.set("function", std::move(function));
            return out;
        }
    }
    return choice;
}

json::Value anthropic_request_value_to_chat(json::Value request, std::string_view model,
                                            std::optional<std::uint32_t> default_max_tokens) {
    json::Array messages;
    if (auto* system = request.find("system")) {
        // The system prompt may be a string or an array of blocks; content_text flattens both. An
        // empty one is left out.
        auto text = content_text(std::move(*system));
        if (!text.empty()) messages.push_back(message("system", std::move(text)));
    }
    if (auto* turns = request.find("messages"); turns != nullptr && turns->is_array()) {
        // This is an estimate, not a limit: a user turn with two tool results and a text adds
        // three messages.
        messages.reserve(messages.size() + turns->as_array().size());
        // Each turn is taken out of the request while it is converted: its texts move into the
        // chat messages and what is left of it goes at once.
        for (auto& slot : turns->as_array()) {
            json::Value turn = std::move(slot);
            const auto* role_value = turn.get_string("role");
            // The view points into the turn, so the turn must stay in place until its messages are
            // built. Only the content is moved out of it below.
            std::string_view role = role_value ? std::string_view(*role_value) : std::string_view("user");
            auto* content = turn.find("content");
            if (content == nullptr) continue;
            if (auto* s = string_in(*content)) {
                messages.push_back(message(role, std::move(*s)));
            } else if (auto* blocks = content->if_array()) {
                convert_content_blocks(role, std::move(*blocks), messages);
            }
            // Any other content value has no text: nothing is appended.
        }
    }

    const auto* stream_value = request.find("stream");
    // The type is tested before the value is read; a "stream" of another type, such as the string
    // "true", counts as false.
    const bool stream = stream_value != nullptr && stream_value->is_bool() && stream_value->as_bool();

    json::Value out = json::Value::object();
    out.set("model", model);
    out.set("messages", std::move(messages));
    out.set("stream", stream);
    if (stream) {
        json::Value options = json::Value::object();
        // A chat-completions upstream reports token usage in a stream only when asked to. The
        // final message_delta event takes its counts from that report.
        options.set("include_usage", true);
        out.set("stream_options", std::move(options));
    }

    const json::Value* limit = request.find("max_tokens");
    // The second name is looked up only when "max_tokens" is missing altogether. A null found
    // under either name counts as no limit given and leads to the default, if there is one;
    // without a default the member is left out.
    if (limit == nullptr) limit = request.find("max_tokens_to_sample");
    if (limit != nullptr && !limit->is_null()) {
        out.set("max_tokens", *limit);
    } else if (default_max_tokens) {
        out.set("max_tokens", *default_max_tokens);
    }

    for (std::string_view key : {"temperature", "top_p"}) {
        // A null is treated like a missing member, so the upstream applies its own default.
        if (const auto* v = request.find(key); v != nullptr && !v->is_null()) out.set(key, *v);
    }
    if (const auto* stop = request.find("stop_sequences"); stop != nullptr && !stop->is_null()) {
        out.set("stop", *stop);
    }
    if (const auto* tools = request.find("tools")) {
        // Something other than an array cannot be converted entry by entry and is passed on as it
        // came.
        if (const auto* list = tools->if_array()) out.set("tools", convert_tool_list(*list));
        else out.set("tools", *tools);
    }
    if (const auto* choice = request.find("tool_choice")) out.set("tool_choice", convert_tool_choice(*choice));
    return out;
}

core::Result<std::string> anthropic_request_to_chat(std::string_view body, std::string_view model,
                                                    std::optional<std::uint32_t> default_max_tokens) {
    auto parsed = json::parse(body);
    if (!parsed) return core::fail(core::Error("Anthropic 请求体不是合法 JSON", {parsed.error().text()}));
    return json::write_sorted_sized(anthropic_request_value_to_chat(std::move(*parsed), model, default_max_tokens),
                                    body.size());
}

}  // namespace vorn::adapters::anthropic_chat
