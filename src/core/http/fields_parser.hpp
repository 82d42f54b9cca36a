#pragma once
// Beast's message parser, with a field too long for Beast's field list refused as a head over
// its limit instead of thrown.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <limits>

namespace vorn::core::http {

template <bool isRequest, class Body, class Allocator>
class FieldsParser final : public boost::beast::http::parser<isRequest, Body, Allocator> {
    using Base = boost::beast::http::parser<isRequest, Body, Allocator>;

public:
    using Base::Base;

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
        this->get().insert(name, name_string, value);
    }
};

}  // namespace vorn::core::http
