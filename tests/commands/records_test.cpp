// The answer records: every key in declared order, absent values and non-finite numbers as
// null, times in UTC with "Z"; the desktop text and the web value agree.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/records.hpp"
#include "core/json/write.hpp"
#include "routing/records/chat.hpp"
#include "routing/records/key_pool_schema.hpp"

namespace vorn::test {
namespace {

using commands::UtcTime;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

UtcTime at(std::int64_t ms) { return UtcTime(std::chrono::milliseconds(ms)); }

template <class T>
std::string text(const T& v) {
    return core::record::write_json(v);
}

const std::string empty_traffic =
    R"({"total_requests":0,"today_requests":0,"success_count":0,"failed_count":0,"avg_latency_ms":0,)"
    R"("fail_rate_percent":0.0,"active_clients":0,"total_input_tokens":0,"total_output_tokens":0,)"
    R"("today_input_tokens":0,"today_output_tokens":0,"hourly_buckets":[],"recent_clients":[],)"
    R"("recent_channels":[],"active_requests":0})";

TEST(CommandRecords, EveryKeyInOrderWithNulls) {
    commands::LocalModelsFetchResult models_failed;
    models_failed.elapsed_ms = 3;
    models_failed.error = "无法连接";
    commands::LocalModelsFetchResult models_ok;
    models_ok.ok = true;
    models_ok.status = 200;
    models_ok.model_ids = {"a", "b"};

    commands::ModelTestResult model_nan{"m", false, std::nullopt, nan};
    commands::ModelTestResult model_ok{"m", true, 12, 12.0};

    commands::StrategyBoxMemberStatus member{"p", "m", std::nullopt, 0, std::nullopt, std::nullopt};
    commands::StrategyBoxMemberStatus cooling{"p", "m", 40, 2, at(1'700'000'000'500), "HTTP 500"};

    commands::ProviderTestResult tested;
    tested.status = routing::ProviderStatus::Available;
    tested.report.ok = true;
    tested.report.reply = "hi";
    tested.report.latency_ms = 5;
    tested.report.tokens_per_sec = 12;
    tested.report.completion_tokens = 3;

    routing::probe::ProbeReport infinite;
    infinite.tokens_per_sec = inf;
    infinite.error = "x";

    commands::LanShareInfo lan_off;
    lan_off.port = 8787;
    lan_off.api_key = "k";

    commands::LocalAccessInfo access{"127.0.0.1", 8787, "192.168.1.2", "http://127.0.0.1:8787/v1/models",
                                     {{"OpenAI", "http://127.0.0.1:8787/v1", "orvel"}}};

    commands::GatewayStatusView status;
    status.listen_url = "http://127.0.0.1:8787";
    status.gateway_client_api_key_masked = "********";
    status.traffic.fail_rate_percent = std::numeric_limits<float>::quiet_NaN();

    commands::GatewayStatusView proxied = status;
    proxied.traffic = {};
    proxied.last_proxy_provider = "p";
    proxied.last_proxy_mode = "openai_direct";
    proxied.last_proxy_failover = true;
    proxied.last_proxy_at = at(1'700'000'000'000);
    proxied.last_proxy_workspace_rules = false;
    proxied.anthropic_access_mode = routing::AnthropicAccessMode::OpenAi;

    commands::QuickChatReply reply{"hi", 10, 1, 2, nan, true, "p", "P", "m"};

    routing::ChatTurn user_turn;
    user_turn.id = "1";
    user_turn.role = "user";
    user_turn.content = "q";
    routing::ChatTurn measured = user_turn;
    measured.role = "assistant";
    measured.tokens_per_sec = inf;

    routing::ApiKeyPool pool;
    pool.id = "pool";
    pool.name = "P";
    pool.provider_id = "prov";

    const std::string status_tail =
        R"("config_dir":"","log_file":"","traffic":)";
    struct Row {
        std::string name;
        std::string written;
        std::string expected;
    };
    const Row rows[] = {
        {"fetch failed", text(models_failed),
         R"({"ok":false,"status":null,"elapsedMs":3,"modelIds":[],"error":"无法连接"})"},
        {"fetch ok", text(models_ok), R"({"ok":true,"status":200,"elapsedMs":0,"modelIds":["a","b"],"error":null})"},
        {"model NaN", text(model_nan), R"({"modelName":"m","available":false,"latencyMs":null,"tokensPerSec":null})"},
        {"model 12", text(model_ok), R"({"modelName":"m","available":true,"latencyMs":12,"tokensPerSec":12.0})"},
        {"member idle", text(member),
         R"({"providerId":"p","modelName":"m","lastLatencyMs":null,"consecutiveFailures":0,"cooldownUntil":null,"lastError":null})"},
        {"member cooling", text(cooling),
         R"({"providerId":"p","modelName":"m","lastLatencyMs":40,"consecutiveFailures":2,"cooldownUntil":"2023-11-14T22:13:20.500Z","lastError":"HTTP 500"})"},
        {"provider test", text(tested),
         R"({"status":"Available","report":{"ok":true,"reply":"hi","latencyMs":5,"tokensPerSec":12.0,"completionTokens":3,"estimated":false,"error":null}})"},
        {"probe infinite", text(infinite),
         R"({"ok":false,"reply":null,"latencyMs":0,"tokensPerSec":null,"completionTokens":0,"estimated":false,"error":"x"})"},
        {"maintenance", text(commands::MaintenanceSettingsView{7}), R"({"logRetentionDays":7})"},
        {"webui off", text(commands::WebUiSettingsView{false, 8788, {}}), R"({"enabled":false,"port":8788,"lan_addresses":[]})"},
        {"lan off", text(lan_off),
         R"({"enabled":false,"port":8787,"api_key":"k","model_id":"","hosts":[],"openai_bases":[],"anthropic_bases":[],"copy_text":""})"},
        {"local access", text(access),
         R"({"host":"127.0.0.1","port":8787,"lanHost":"192.168.1.2","modelsUrl":"http://127.0.0.1:8787/v1/models","entries":[{"label":"OpenAI","baseUrl":"http://127.0.0.1:8787/v1","modelId":"orvel"}]})"},
        {"status before any request", text(status),
         R"({"running":false,"listen_url":"http://127.0.0.1:8787","preferred_port":0,"listen_port":0,"openai_base_url":"","anthropic_base_url":"","gateway_client_api_key":"","gateway_client_api_key_masked":"********","public_model_id":null,"allow_lan_access":false,"active_model":null,"active_provider":null,"active_provider_id":null,"last_proxy_provider":null,"last_proxy_path":null,"last_proxy_client":null,"last_proxy_mode":null,"last_proxy_failover":false,"last_proxy_at":null,"last_proxy_workspace_rules":null,)" +
             status_tail +
             R"({"total_requests":0,"today_requests":0,"success_count":0,"failed_count":0,"avg_latency_ms":0,"fail_rate_percent":null,"active_clients":0,"total_input_tokens":0,"total_output_tokens":0,"today_input_tokens":0,"today_output_tokens":0,"hourly_buckets":[],"recent_clients":[],"recent_channels":[],"active_requests":0},"anthropic_access_mode":"auto"})"},
        {"status after a request", text(proxied),
         R"({"running":false,"listen_url":"http://127.0.0.1:8787","preferred_port":0,"listen_port":0,"openai_base_url":"","anthropic_base_url":"","gateway_client_api_key":"","gateway_client_api_key_masked":"********","public_model_id":null,"allow_lan_access":false,"active_model":null,"active_provider":null,"active_provider_id":null,"last_proxy_provider":"p","last_proxy_path":null,"last_proxy_client":null,"last_proxy_mode":"openai_direct","last_proxy_failover":true,"last_proxy_at":"2023-11-14T22:13:20Z","last_proxy_workspace_rules":false,)" +
             status_tail + empty_traffic + R"(,"anthropic_access_mode":"openai"})"},
        {"quick chat NaN", text(reply),
         R"({"content":"hi","latency_ms":10,"input_tokens":1,"output_tokens":2,"tokens_per_sec":null,"tokens_estimated":true,"provider_id":"p","provider_name":"P","model_name":"m"})"},
        {"user turn", text(user_turn), R"({"id":"1","role":"user","content":"q","created_at":0,"tokens_estimated":false})"},
        {"turn infinite speed", text(measured),
         R"({"id":"1","role":"assistant","content":"q","created_at":0,"tokens_per_sec":null,"tokens_estimated":false})"},
        {"empty pool", text(pool), R"({"id":"pool","name":"P","providerId":"prov","selection":"roundRobin","keys":[]})"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.written, row.expected) << row.name;
}

// The gateway's traffic answer reads back into the view it was written from.
TEST(CommandRecords, TrafficViewReadsBackThroughItsSchema) {
    gateway::TrafficView v;
    v.total_requests = 3;
    v.fail_rate_percent = 33.333332f;
    v.hourly_buckets = {{1, 0}, {0, 2}};
    v.recent_clients = {{"curl", "P", "m", 3, 1, 10, 20, "/v1/chat/completions", at(1'700'000'000'123)}};
    v.recent_channels = {{"P", 3, 1, 10, 20, "m", at(1'700'000'000'000)}};
    v.active_requests = 1;
    std::string written = core::record::write_json(v);
    auto back = core::record::read_json<gateway::TrafficView>(written);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(core::record::write_json(*back), written);
    EXPECT_FALSE(core::record::read_json<gateway::TrafficView>("{}").has_value());
    EXPECT_FALSE(core::record::read_json<gateway::TrafficView>(R"({"total_requests":"x"})").has_value());
}

}  // namespace
}  // namespace vorn::test
