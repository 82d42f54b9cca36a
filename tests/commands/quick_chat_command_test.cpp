// The quick chat as the panel calls it: provider choice, the request sent straight to the
// provider, the answer readers and estimate, and the stored conversation.

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "commands/quick_chat_commands.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "routing/clients/quick_chat.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test {
namespace {

constexpr std::string_view provider_key = "sk-provider-secret-qc-5521";

routing::ProviderConfig provider(std::string id, std::string base, bool enabled = true) {
    routing::ProviderConfig p;
    p.id = std::move(id);
    p.name = "Name " + p.id;
    p.provider = "custom";
    p.base_url = std::move(base);
    p.api_key = std::string(provider_key);
    p.model_name = "qc-model";
    p.enabled = enabled;
    return p;
}

std::function<void(routing::AppConfig&)> only(std::vector<routing::ProviderConfig> ps, std::optional<std::string> active) {
    return [ps, active](routing::AppConfig& c) {
        c.providers = ps;
        c.active_provider_id = active;
        c.experimental_zen_dismissed = true;
    };
}

TEST(QuickChat, ProviderChoiceAndTheRequest) {
    FakeUpstream upstream;
    upstream.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":" hello "}}]})").repeating());
    auto a = provider("a", upstream.origin() + "/v1/");
    a.protocol = routing::ProviderProtocol::Anthropic;
    CommandFixture f(only({a, provider("off", upstream.origin(), false)}, "a"));
    EXPECT_EQ(f.answer("quick_gateway_chat", R"({"message":"  "})"), "error: 消息不能为空");
    EXPECT_EQ(upstream.request_count(), 0u);
    EXPECT_EQ(f.answer("quick_gateway_chat", R"({"message":"hi","providerId":"off"})"), "error: 所选模型不存在或未启用");

    const std::string answer = f.answer(
        "quick_gateway_chat",
        R"({"message":" hi ","providerId":"   ","history":[{"role":"system","content":"s"},{"role":" user ","content":" q "},)"
        R"({"role":"tool","content":"t"},{"role":"assistant","content":"  "},{"role":"assistant","content":"r"}]})");
    auto reply = parsed(answer);
    EXPECT_EQ(member(reply, "content"), "\"hello\"");
    EXPECT_EQ(member(reply, "provider_id"), "\"a\"");
    EXPECT_EQ(member(reply, "output_tokens"), "2");
    EXPECT_EQ(member(reply, "input_tokens"), "0");
    EXPECT_EQ(member(reply, "tokens_estimated"), "true");
    EXPECT_EQ(answer.find(provider_key), std::string::npos);

    auto req = upstream.last_request();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->path, "/v1/chat/completions");  // "v1" once; anthropic off Anthropic's host
    EXPECT_EQ(req->headers.get("authorization"), "Bearer " + std::string(provider_key));
    auto body = parsed(req->body);
    EXPECT_EQ(member(body, "max_tokens"), "1024");
    EXPECT_EQ(member(body, "stream"), "false");
    EXPECT_EQ(member(body, "messages"),
              R"([{"role":"user","content":"q"},{"role":"assistant","content":"r"},{"role":"user","content":"hi"}])");

    CommandFixture none(only({provider("off", upstream.origin(), false)}, std::nullopt));
    EXPECT_EQ(none.answer("quick_gateway_chat", R"({"message":"hi"})"),
              "error: 未配置可用上游模型，请先在模型页添加并启用");
}

TEST(QuickChat, AnswerReadersAndFailures) {
    FakeUpstream upstream;
    CommandFixture f(only({provider("a", upstream.origin() + "/v1")}, "a"));
    upstream.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":" ","reasoning_content":"think"}}],)"
                                              R"("usage":{"prompt_tokens":7,"completion_tokens":3}})"));
    auto reply = parsed(f.answer("quick_gateway_chat", R"({"message":"hi"})"));
    EXPECT_EQ(member(reply, "content"), "\"think\"");
    EXPECT_EQ(member(reply, "input_tokens"), "7");
    EXPECT_EQ(member(reply, "output_tokens"), "3");
    EXPECT_EQ(member(reply, "tokens_estimated"), "false");

    upstream.push(ScriptedResponse::text(200, "x"));
    EXPECT_EQ(f.answer("quick_gateway_chat", R"({"message":"hi"})").rfind("error: 响应不是 JSON：", 0), 0u);
    upstream.push(ScriptedResponse::json(200, R"({"choices":[]})"));
    EXPECT_EQ(f.answer("quick_gateway_chat", R"({"message":"hi"})"), R"(error: 模型未返回文本：{"choices":[]})");
}

TEST(QuickChat, TheAnthropicFormOnAnthropicsHost) {
    auto p = provider("a", "https://api.anthropic.com");
    p.protocol = routing::ProviderProtocol::Anthropic;
    auto req = commands::quick_chat_request(p, routing::quick_chat_messages({}, "hi"));
    EXPECT_EQ(req.url, "https://api.anthropic.com/v1/messages");
    EXPECT_EQ(req.headers.get("x-api-key"), provider_key);
    EXPECT_EQ(req.headers.get("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(req.headers.get("authorization").has_value());
    EXPECT_EQ(member(parsed(req.body), "max_tokens"), "1024");
}

TEST(QuickChatHistory, StoreReadAndClear) {
    CommandFixture f;
    const auto file = f.app.config_dir / "quick-chat.json";
    EXPECT_EQ(f.answer("get_quick_chat_history"), R"({"provider_id":"","messages":[]})");
    // A four-key turn comes back with its five keys; absent values are left out.
    ASSERT_EQ(f.answer("save_quick_chat_history",
                       R"({"history":{"provider_id":"p","messages":[{"id":"1","role":"user","content":"c","created_at":5,"latency_ms":null}]}})"),
              "null");
    EXPECT_EQ(f.answer("get_quick_chat_history"),
              R"({"provider_id":"p","messages":[{"id":"1","role":"user","content":"c","created_at":5,"tokens_estimated":false}]})");
    const std::string stored = core::fs::read_file(file).value();
    EXPECT_NE(stored.find("\n  \"messages\""), std::string::npos);
    EXPECT_NE(stored.back(), '\n');
    EXPECT_EQ(f.answer("save_quick_chat_history", R"({"history":{"messages":[{"id":"1","role":"user","content":"c"}]}})")
                  .rfind("error: 命令 save_quick_chat_history 的参数 history 无效：", 0),
              0u);

    // A failing rename keeps the old file and names it; a failing temporary file names that
    // file. Either way the system's error is the cause.
    struct Failure {
        core::fs::test_hooks::Step step;
        std::string message_start;
    };
    for (const auto& failure : {Failure{core::fs::test_hooks::Step::Rename, "无法保存会话 " + file.string()},
                                Failure{core::fs::test_hooks::Step::WriteTemp, "无法写入 " + file.string() + ".vorn-tmp."}}) {
        core::fs::test_hooks::fail_at(failure.step, "quick-chat.json");
        auto saved = routing::save_quick_chat(f.app.config_dir, routing::ChatHistory{});
        EXPECT_EQ(f.answer("save_quick_chat_history", R"({"history":{"provider_id":"q","messages":[]}})")
                      .rfind("error: " + failure.message_start, 0),
                  0u);
        core::fs::test_hooks::fail_at(std::nullopt);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message.rfind(failure.message_start, 0), 0u) << saved.error().message;
        ASSERT_EQ(saved.error().causes.size(), 1u);
        EXPECT_NE(saved.error().causes[0].find("os error"), std::string::npos) << saved.error().causes[0];
        EXPECT_EQ(core::fs::read_file(file).value(), stored);
    }

    // A failing removal names the history file.
    core::fs::test_hooks::fail_removal_of(file);
    EXPECT_EQ(f.answer("clear_quick_chat_history"), "error: 无法删除会话 " + file.string());
    core::fs::test_hooks::fail_removal_of(std::nullopt);
    EXPECT_EQ(core::fs::read_file(file).value(), stored);

    // A damaged file reads as the empty history and stays.
    ASSERT_TRUE(core::fs::write_atomic(file, "{ damaged").has_value());
    EXPECT_EQ(f.answer("get_quick_chat_history"), R"({"provider_id":"","messages":[]})");
    EXPECT_EQ(core::fs::read_file(file).value(), "{ damaged");

    ASSERT_TRUE(core::fs::write_atomic(f.app.config_dir / "quick-chat.tmp", "old").has_value());
    EXPECT_EQ(f.answer("clear_quick_chat_history"), "null");
    EXPECT_EQ(f.answer("clear_quick_chat_history"), "null");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(f.app.config_dir / "quick-chat.tmp"));
}

}  // namespace
}  // namespace vorn::test
