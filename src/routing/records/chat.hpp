#pragma once
// Chat records: the quick chat conversation ("quick-chat.json"), the short history the page
// sends with a new message, and an image attached to an agent chat message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"

namespace vorn::routing {

struct ChatTurn {
    std::string id;
    std::string role;
    std::string content;
    std::int64_t created_at = 0;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<double> tokens_per_sec;
    bool tokens_estimated = false;
    std::optional<std::string> provider_id;
    std::optional<std::string> provider_name;
    std::optional<std::string> model_name;
    bool operator==(const ChatTurn&) const = default;
};

struct ChatHistory {
    std::string provider_id;
    std::vector<ChatTurn> messages;
    bool operator==(const ChatHistory&) const = default;
};

struct HistoryMsg {
    std::string role;
    std::string content;
    bool operator==(const HistoryMsg&) const = default;
};

struct MeImage {
    std::string media_type;
    std::string data;
    bool operator==(const MeImage&) const = default;
};

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Schema<routing::ChatTurn> {
    using T = routing::ChatTurn;
    static constexpr std::string_view name = "ChatTurn";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("role", &T::role),
        field("content", &T::content),
        field("created_at", &T::created_at),
        field("latency_ms", &T::latency_ms).optional_tail().skip_none(),
        field("input_tokens", &T::input_tokens).optional_tail().skip_none(),
        field("output_tokens", &T::output_tokens).optional_tail().skip_none(),
        field("tokens_per_sec", &T::tokens_per_sec).optional_tail().skip_none(),
        field("tokens_estimated", &T::tokens_estimated).defaulted(),
        field("provider_id", &T::provider_id).optional_tail().skip_none(),
        field("provider_name", &T::provider_name).optional_tail().skip_none(),
        field("model_name", &T::model_name).optional_tail().skip_none()};
};

template <>
struct Schema<routing::ChatHistory> {
    using T = routing::ChatHistory;
    static constexpr std::string_view name = "ChatHistory";
    static constexpr auto fields = std::tuple{field("provider_id", &T::provider_id).defaulted(),
                                              field("messages", &T::messages).defaulted()};
};

template <>
struct Schema<routing::HistoryMsg> {
    using T = routing::HistoryMsg;
    static constexpr std::string_view name = "HistoryMsg";
    static constexpr auto fields = std::tuple{field("role", &T::role), field("content", &T::content)};
};

template <>
struct Schema<routing::MeImage> {
    using T = routing::MeImage;
    static constexpr std::string_view name = "MeImage";
    static constexpr auto fields = std::tuple{field("media_type", &T::media_type), field("data", &T::data)};
};

}  // namespace vorn::core::record
