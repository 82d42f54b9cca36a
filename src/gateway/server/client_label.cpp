#include "gateway/server/client_label.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"

namespace vorn::gateway {

namespace {
std::atomic<std::uint64_t> request_sequence{0};
constexpr std::size_t max_label_chars = 48;
}  // namespace

bool visible_ascii(std::string_view s) {
    auto byte_ok = [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    };
    // Eight bytes at a time while none is below 0x20, 0x7F or above: a word that may hold one
    // (the tests find every such byte, and some tabs) is looked at byte by byte.
    return core::text::words::all_bytes(s.data(), s.size(), core::text::words::unprintable_bytes, byte_ok);
}

std::string client_label(std::string_view user_agent) {
    std::string_view text = core::text::trim(user_agent);
    if (text.empty()) return std::string(local_client_label);
    // The first word: up to the first white-space character.
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t len = core::text::scalar_offset(text.substr(end), 1);
        if (core::text::trim(text.substr(end, len)).empty()) break;  // a white-space character
        end += len;
    }
    std::string_view word = text.substr(0, end);
    if (core::text::scalar_count(word) <= max_label_chars) return std::string(word);
    return std::string(core::text::first_scalars(word, max_label_chars)) + "…";
}

std::string request_client_label(std::optional<std::string_view> named, std::string_view user_agent) {
    if (named && visible_ascii(*named)) {
        std::string_view t = core::text::trim(*named);
        if (!t.empty()) return std::string(core::text::first_scalars(t, max_label_chars));
    }
    return client_label(visible_ascii(user_agent) ? user_agent : std::string_view{});
}

std::string new_request_id() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    long long ms = since.count() < 0 ? 0 : duration_cast<milliseconds>(since).count();
    std::uint64_t seq = request_sequence.fetch_add(1, std::memory_order_relaxed);
    // One text written in place (the clock read is the vDSO's, no system call).
    char buf[48];
    char* end = std::to_chars(buf, buf + 20, ms).ptr;
    *end++ = '-';
    end = std::to_chars(end, buf + sizeof buf, seq).ptr;
    return std::string(buf, end);
}

}  // namespace vorn::gateway
