#pragma once
// Model discovery: the model identifiers a provider lists on its OpenAI-style model route, for
// the user who is configuring that provider. One request at most; nothing is kept.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn::core::http {
class Client;
}

namespace vorn::gateway {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds model_list_time_limit{20'000};
inline constexpr std::string_view no_models_message = "接口未返回可用模型，请手动填写 Model Name";

// Lists the models of the provider at `base_url` (GET of the model-list URL with
// "Authorization: Bearer <api_key>", 20 s in all). A plan endpoint is refused with its notice
// before any request. Errors are user-facing texts.
asio::awaitable<core::Result<std::vector<std::string>>> list_openai_models(core::http::Client& client,
                                                                            std::string base_url,
                                                                            std::string api_key);

}  // namespace vorn::gateway
