#include "gateway/inbound.hpp"

#include "core/json/parse.hpp"

namespace vorn::gateway {

bool request_wants_stream(std::string_view body) {
    auto parsed = core::json::parse(body);
    if (!parsed || !parsed->is_object()) return false;
    const auto* stream = parsed->find("stream");
    return stream && stream->is_bool() && stream->as_bool();
}

}  // namespace vorn::gateway
