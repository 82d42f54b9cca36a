#include "gateway/paths/responses/responses_native.hpp"

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "routing/settings/base_url.hpp"

namespace vorn::gateway {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

bool is_volcengine_coding_endpoint(std::string_view base_url) {
    const std::string url = core::text::to_lower(normalize_native_base(base_url));
    const bool host = contains(url, routing::settings::volcengine_domain) || contains(url, "volcengine");
    const bool path = contains(url, "/api/coding") || contains(url, "/api/plan") || url.ends_with("/api/v3") ||
                      contains(url, "/coding/v3") || contains(url, "/plan/v3");
    return host && path;
}

bool is_ark_code_model(std::string_view model_name) { return contains(core::text::to_lower(model_name), "ark-code"); }

std::string normalize_native_base(std::string_view base_url) {
    std::string_view s = core::text::trim(base_url);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

core::Result<std::string> set_body_model(std::string_view body, std::string_view model) {
    core::json::Value value = core::json::Value::object();
    if (!body.empty()) {
        auto parsed = core::json::parse_value(body);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        value = std::move(*parsed);
    }
    if (value.is_object()) value.set("model", model);
    return core::json::write_sorted_sized(value, body.size() + model.size());
}

core::Result<std::string> set_body_model(const WorkingBody& body, std::string_view model) {
    if (body.text.empty()) return set_body_model(std::string_view(body.text), model);
    const std::string quoted = core::json::quoted(model);
    const std::pair<std::string_view, std::string_view> set[] = {{"model", quoted}};
    std::string out;
    const auto made = core::json::append_sorted_edit(out, body.text, {set, std::nullopt, body.sorted});
    // A body that is not JSON: the parse's error.
    if (made.outcome == core::json::SortedEditMade::Outcome::NotJson) return set_body_model(std::string_view(body.text), model);
    return out;
}

}  // namespace vorn::gateway
