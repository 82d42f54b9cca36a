#pragma once
// Helpers of the Responses stream tests: running a stream over upstream bytes in different
// cuts, reading a transcript back, and checking the invariants every transcript must hold.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "adapters/responses_chat/request.hpp"
#include "adapters/responses_chat/stream.hpp"
#include "core/json/parse.hpp"

namespace vorn::tests {

namespace rc = adapters::responses_chat;
namespace json = core::json;

inline constexpr std::uint64_t kStreamMillis = 1700000000123;

// The clock every stream test reads: fixed at kStreamMillis.
inline const core::time::Clock& stream_clock() {
    static const core::time::ManualClock clock{core::time::from_ms(static_cast<std::int64_t>(kStreamMillis))};
    return clock;
}

struct StreamEvent {
    std::string type;
    json::Value data;
};

struct Transcript {
    std::vector<StreamEvent> events;
    bool done_marker = false;
    std::string after_done;  // anything written after "data: [DONE]"
    std::string broken;      // text that is not an event

    [[nodiscard]] std::vector<std::string> types() const {
        std::vector<std::string> t;
        for (const auto& e : events) t.push_back(e.type);
        return t;
    }
    [[nodiscard]] const StreamEvent* first(std::string_view type) const {
        for (const auto& e : events)
            if (e.type == type) return &e;
        return nullptr;
    }
    [[nodiscard]] std::size_t count(std::string_view type) const {
        std::size_t n = 0;
        for (const auto& e : events)
            if (e.type == type) ++n;
        return n;
    }
    // The concatenated output_text deltas.
    [[nodiscard]] std::string text_deltas() const {
        std::string s;
        for (const auto& e : events)
            if (e.type == "response.output_text.delta") s += e.data.find("delta")->as_string();
        return s;
    }
    [[nodiscard]] const json::Value& final_response() const {
        static const json::Value none;
        const StreamEvent* e = first("response.completed");
        if (!e) e = first("response.failed");
        return e ? *e->data.find("response") : none;
    }
};

inline Transcript read_transcript(std::string_view text) {
    Transcript t;
    constexpr std::string_view done = "data: [DONE]\n\n";
    while (!text.empty()) {
        if (t.done_marker) {
            t.after_done = std::string(text);
            break;
        }
        if (text.starts_with(done)) {
            t.done_marker = true;
            text.remove_prefix(done.size());
            continue;
        }
        std::string type;
        if (text.starts_with("event: ")) {
            auto nl = text.find('\n');
            type = std::string(text.substr(7, nl - 7));
            text.remove_prefix(nl + 1);
        }
        auto end = text.find("\n\n");
        if (!text.starts_with("data: ") || end == std::string_view::npos) {
            t.broken = std::string(text);
            break;
        }
        auto data = json::parse(text.substr(6, end - 6));
        if (!data) {
            t.broken = std::string(text);
            break;
        }
        t.events.push_back({type, std::move(*data)});
        text.remove_prefix(end + 2);
    }
    return t;
}

// Sequence numbers without gaps, each item announced once with its own output index and
// closed only after its announcement, one terminal event right before the end marker, and
// nothing after the end marker.
inline void expect_invariants(const Transcript& t, std::string_view label) {
    SCOPED_TRACE(std::string(label));
    EXPECT_TRUE(t.broken.empty()) << t.broken;
    EXPECT_TRUE(t.done_marker);
    EXPECT_TRUE(t.after_done.empty()) << t.after_done;
    std::map<std::uint64_t, std::string> announced;  // output index -> item id
    std::set<std::string> ids;
    for (std::size_t k = 0; k < t.events.size(); ++k) {
        const StreamEvent& e = t.events[k];
        EXPECT_EQ(e.data.find("type")->as_string(), e.type);
        EXPECT_EQ(e.data.find("sequence_number")->as_u64(), k + 1) << e.type;
        if (e.type == "response.output_item.added") {
            auto index = *e.data.find("output_index")->as_u64();
            std::string id = e.data.pointer("/item/id")->as_string();
            EXPECT_FALSE(announced.contains(index)) << "output index " << index << " announced twice";
            EXPECT_TRUE(ids.insert(id).second) << "item " << id << " announced twice";
            announced[index] = id;
        }
        if (e.type == "response.output_item.done") {
            auto index = *e.data.find("output_index")->as_u64();
            ASSERT_TRUE(announced.contains(index)) << "closed before announced: " << index;
            EXPECT_EQ(announced[index], e.data.pointer("/item/id")->as_string());
        }
        bool terminal = e.type == "response.completed" || e.type == "response.failed";
        EXPECT_EQ(terminal, k + 1 == t.events.size()) << e.type << " at " << k;
    }
}

// Runs a stream over upstream bytes: whole, cut at every byte position, and byte by byte;
// every way must give the same transcript. `error` (when set) fails the upstream at the end
// instead of ending it.
inline std::string run_stream(std::string_view upstream, const rc::ResponsesRequestContext& ctx,
                              std::optional<std::string> error = std::nullopt, std::uint64_t estimated_input = 0) {
    auto once = [&](const std::vector<std::string_view>& pieces) {
        rc::ChatToResponsesStream s("gpt", ctx, estimated_input, stream_clock());
        std::string out;
        for (auto p : pieces) out += s.feed(p);
        out += error ? s.fail(*error) : s.end();
        EXPECT_TRUE(s.done());
        EXPECT_EQ(s.feed("data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n"), "");
        EXPECT_EQ(s.end(), "");
        return out;
    };
    std::string whole = once({upstream});
    for (std::size_t cut = 1; cut < upstream.size(); ++cut) {
        std::string split = once({upstream.substr(0, cut), upstream.substr(cut)});
        if (split != whole) {
            ADD_FAILURE() << "transcript differs when cut at byte " << cut;
            break;
        }
    }
    std::vector<std::string_view> bytes;
    for (std::size_t k = 0; k < upstream.size(); ++k) bytes.push_back(upstream.substr(k, 1));
    EXPECT_EQ(once(bytes), whole) << "byte by byte";
    return whole;
}

inline rc::ResponsesRequestContext context_of(std::string_view request) {
    auto converted = rc::responses_to_chat(request, "up", std::nullopt);
    EXPECT_TRUE(converted);
    return converted ? converted->context : rc::ResponsesRequestContext{};
}

}  // namespace vorn::tests
