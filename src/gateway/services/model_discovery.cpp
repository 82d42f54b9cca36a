#include "gateway/services/model_discovery.hpp"

#include "gateway/log_target.hpp"
#include "core/http/body_limit.hpp"

#include <algorithm>

#include "core/http/client.hpp"
#include "core/http/explain.hpp"
#include "core/json/parse.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "routing/settings/base_url.hpp"

namespace vorn::gateway {

namespace {


std::vector<std::string> model_ids(const core::json::Value& doc) {
    std::vector<std::string> ids;
    const core::json::Value* data = doc.find("data");
    const auto* items = data ? data->if_array() : nullptr;
    if (!items) return ids;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        if (const std::string* id = item.get_string("id")) ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

asio::awaitable<core::Result<std::vector<std::string>>> list_openai_models(core::http::Client& client,
                                                                            std::string base_url,
                                                                            std::string api_key) {
    if (auto notice = routing::settings::plan_endpoint_notice(base_url)) {
        core::log::warn(log_target, "model discovery unsupported on plan endpoint", {{"base_url", base_url}});
        co_return core::fail(*notice);
    }
    std::string url = routing::settings::models_url(base_url);

    core::http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.add("Authorization", "Bearer " + api_key);
    req.timeouts.connect = model_list_time_limit;
    req.timeouts.head = model_list_time_limit;
    req.timeouts.total = model_list_time_limit;
    auto sent = co_await client.send(std::move(req));
    if (!sent) {
        std::string message = core::http::explain_request_error(sent.error());
        core::log::warn(log_target, "list_openai_models request failed", {{"models_url", url}, {"error", message}});
        co_return core::fail(message);
    }
    int status = sent->status();
    auto body = co_await sent->read_all(core::http::max_body_bytes);
    if (status < 200 || status > 299) {
        std::string text = body ? std::move(*body) : std::string();
        core::log::warn(log_target, "list_openai_models http error",
                        {{"models_url", url}, {"status", status}, {"body", core::text::mask_key_in(text, api_key)}});
        co_return core::fail(core::http::explain_upstream_status(static_cast<std::uint16_t>(status), text));
    }
    if (!body) co_return core::fail("解析模型列表失败: " + body.error().message);
    auto doc = core::json::parse(*body);
    if (!doc) co_return core::fail("解析模型列表失败: " + doc.error().text());
    auto ids = model_ids(*doc);
    if (ids.empty()) {
        core::log::warn(log_target, "list_openai_models returned empty data", {{"models_url", url}});
        co_return core::fail(std::string(no_models_message));
    }
    co_return ids;
}

}  // namespace vorn::gateway
