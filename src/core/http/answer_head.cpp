#include "core/http/answer_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <limits>
#include <string_view>

namespace vorn::core::http {

namespace bhttp = boost::beast::http;

namespace {

// Beast keeps a field's name and value sizes (each plus two) in 16 bits.
constexpr std::size_t field_room = std::numeric_limits<std::uint16_t>::max() - 2;

bool kept(const HeaderView& h) { return !h.name.empty() && safe_header_text(h.name) && safe_header_text(h.value); }

// The head's bytes are put together in room taken once.
class HeadWriter {
public:
    explicit HeadWriter(char* at) : at_(at) {}
    void put(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    void line(std::string_view name, std::string_view value) {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }
    static constexpr std::size_t line_size(std::string_view name, std::string_view value) {
        return name.size() + value.size() + 4;
    }

private:
    char* at_;
};

}  // namespace

bool head_has(const Headers& headers, std::string_view name) {
    const std::uint32_t key = name_key(name);
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (headers.name_key_at(i) == key) {
            const HeaderView h = headers.at(i);
            if (iequals(h.name, name) && kept(h)) return true;
        }
    return false;
}

bool append_answer_head(std::string& into, const Headers& headers, const AnswerHead& head) {
    if (head.status < 100 || head.status > 999) return false;
    const bool bodiless = head.status < 200 || head.status == 204 || head.status == 304;
    // A length given replaces the handler's own, as Beast sets it; a whole answer's is refused
    // for a body where none may be, as Beast's prepare_payload refuses it. Chunked, the
    // handler's length goes (as Beast's chunked(true) drops it).
    const bool replace_length = head.length.has_value();
    if (replace_length && !head.length_first && bodiless && *head.length > 0) return false;
    const bool drop_length = replace_length || head.chunked;
    // Each header looked at once: whether it goes into the head.
    constexpr std::size_t most = 32;
    if (headers.size() > most) return false;
    // (Names and values are taken from the list again when written: only the trimmed values'
    // places within the values are kept, in arrays left unset until used.)
    std::array<std::uint32_t, most> keys, value_from, value_size;
    std::array<bool, most> written{};
    std::size_t n = 0;
    // Names are told apart by their keys first (see name_key): only names with the same key are
    // compared.
    constexpr std::uint32_t connection_key = name_key("connection"), transfer_key = name_key("transfer-encoding"),
                               length_key = name_key("content-length");
    for (; n < headers.size(); ++n) {
        const HeaderView h = headers.at(n);
        const std::uint32_t key = headers.name_key_at(n);
        if ((key == connection_key && iequals(h.name, "connection")) ||
            (key == transfer_key && iequals(h.name, "transfer-encoding")))
            return false;
        keys[n] = key;
        written[n] = kept(h) && !(drop_length && key == length_key && iequals(h.name, "content-length"));
        if (written[n]) {
            if (h.name.size() > field_room || h.value.size() > field_room) return false;
            for (std::size_t j = 0; j < n; ++j)
                if (written[j] && keys[j] == key && iequals(headers.at(j).name, h.name)) return false;
        }
    }
    char line[13] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '0', '0', '0', ' '};
    line[7] = static_cast<char>('0' + head.version % 10);
    line[9] = static_cast<char>('0' + head.status / 100);
    line[10] = static_cast<char>('0' + head.status / 10 % 10);
    line[11] = static_cast<char>('0' + head.status % 10);
    const auto beast_reason = bhttp::obsolete_reason(static_cast<bhttp::status>(head.status));
    const std::string_view reason(beast_reason.data(), beast_reason.size());
    char digits[24];
    const std::string_view length =
        head.length ? std::string_view(digits, static_cast<std::size_t>(
                                                   std::to_chars(digits, digits + sizeof digits, *head.length).ptr - digits))
                    : std::string_view();
    // Connection, as Beast's keep_alive sets it on a head without one.
    const std::string_view connection =
        head.version >= 11 && !head.keep ? "close" : (head.version < 11 && head.keep ? "keep-alive" : "");
    std::size_t size = sizeof line + reason.size() + 2 + 2;
    for (std::size_t i = 0; i < n; ++i)
        if (written[i]) {
            const HeaderView h = headers.at(i);
            const std::string_view value = trimmed_value(h.value);
            value_from[i] = static_cast<std::uint32_t>(value.data() - h.value.data());
            value_size[i] = static_cast<std::uint32_t>(value.size());
            size += HeadWriter::line_size(h.name, value);
        }
    if (head.chunked) size += HeadWriter::line_size("Transfer-Encoding", "chunked");
    if (head.length) size += HeadWriter::line_size("Content-Length", length);
    if (!connection.empty()) size += HeadWriter::line_size("Connection", connection);
    const std::size_t at = into.size();
    into.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
        HeadWriter w(p + at);
        w.put(std::string_view(line, sizeof line));
        w.put(reason);
        w.put("\r\n");
        for (std::size_t i = 0; i < n; ++i)
            if (written[i]) {
                const HeaderView h = headers.at(i);
                w.line(h.name, std::string_view(h.value.data() + value_from[i], value_size[i]));
            }
        if (head.chunked) w.line("Transfer-Encoding", "chunked");
        if (head.length && head.length_first) w.line("Content-Length", length);
        if (!connection.empty()) w.line("Connection", connection);
        if (replace_length && !head.length_first) w.line("Content-Length", length);
        w.put("\r\n");
        return at + size;
    });
    return true;
}

void append_answer_head_beast(std::string& into, const Headers& headers, const AnswerHead& head) {
    bhttp::response<bhttp::empty_body> out;
    out.version(head.version);
    out.result(head.status);
    for (const HeaderView h : headers)
        if (kept(h)) out.insert(h.name, h.value);
    out.erase(bhttp::field::transfer_encoding);
    if (head.chunked) out.chunked(true);
    if (head.length && head.length_first) out.content_length(*head.length);
    out.keep_alive(head.keep);
    if (head.length && !head.length_first) {
        // As prepare_payload sets it for a body of this size.
        const bool bodiless = head.status < 200 || head.status == 204 || head.status == 304;
        if (bodiless && *head.length > 0) throw std::invalid_argument("invalid response body");
        out.content_length(*head.length);
    }
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    sr.split(true);
    boost::system::error_code ec;
    while (!ec && !sr.is_header_done()) {
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer b = *it;
                into.append(static_cast<const char*>(b.data()), b.size());
            }
            sr.consume(boost::asio::buffer_size(buffers));
        });
    }
}

}  // namespace vorn::core::http
