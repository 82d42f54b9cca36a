#pragma once
// Beast's message parser, with a field too long for Beast's field list refused as a head over
// its limit instead of thrown, and the head's fields put straight into our own header list.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/http/headers.hpp"

namespace vorn::core::http {

template <bool isRequest, class Body, class Allocator>
class FieldsParser final : public boost::beast::http::parser<isRequest, Body, Allocator> {
    using Base = boost::beast::http::parser<isRequest, Body, Allocator>;

public:
    using Base::Base;

    // The head's fields go into `headers` (after what it holds), as Beast's field list would
    // list them: repeats of a name together, in the order they came, values trimmed. The
    // message's own field list then stays empty. Fields of a chunked body's trailer still go
    // to the message's list.
    void fields_into(Headers& headers) noexcept {
        into_ = &headers;
        first_ = headers.size();
    }

private:
    // Beast's field list holds names and values of up to 65,533 bytes and throws for a longer
    // one, from inside the read that parses it, where nothing catches it (the whole process
    // would end). Such a field, within the head's own limit or not, ends the parse as a head
    // over its limit. Otherwise the field is stored as Beast's own parser stores it.
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        constexpr std::size_t most = std::numeric_limits<std::uint16_t>::max() - 2;
        if (name_string.size() > most || value.size() > most) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        if (into_ && !this->is_header_done()) {
            const std::string_view field(name_string.data(), name_string.size());
            const std::uint32_t key = name_key(field);
            repeats_.saw(key);
            into_->add(field, trimmed_value(std::string_view(value.data(), value.size())));
            return;
        }
        this->get().insert(name, name_string, value);
    }

    // The head is whole: its repeats are put together, as Beast's field list keeps them.
    void on_header_impl(boost::beast::error_code& ec) override {
        ec = {};
        if (into_ && repeats_.maybe_repeats()) into_->group_repeats(first_);
    }

    Headers* into_ = nullptr;
    std::size_t first_ = 0;  // where the head's fields start in *into_
    RepeatWatch repeats_;
};

}  // namespace vorn::core::http
