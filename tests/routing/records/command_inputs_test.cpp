// Command argument records, chat records, update records and the cache-clearing result.

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/record/record.hpp"
#include "routing/records/chat.hpp"
#include "routing/records/command_inputs.hpp"
#include "routing/records/results.hpp"
#include "routing/records/update.hpp"

namespace vorn::routing {
namespace {

using core::record::from_value;
using core::record::read_json;
using core::record::write_json;

// Command arguments arrive as JSON values (errors without positions).
template <class T>
core::Result<T> arg(std::string_view text) {
    auto v = core::json::parse_value(text);
    EXPECT_TRUE(v) << text;
    return from_value<T>(*v);
}

template <class T>
std::string error_of(std::string_view text) {
    auto r = arg<T>(text);
    return r ? std::string("<read>") : r.error().message;
}

TEST(RecordsCommands, ArgumentFailures) {
    EXPECT_EQ(error_of<SetModelEnabledInput>(R"({"providerId":"a","modelName":"b","enabled":true})"),
              "missing field `provider_id`");
    EXPECT_EQ(error_of<ResetKeyUsageInput>(R"(["p"])"), "invalid length 1, expected struct ResetKeyUsageInput with 2 elements");
    EXPECT_EQ(error_of<CreateClientKeyInput>(R"(["n"])"),
              "invalid length 1, expected struct CreateClientKeyInput with 4 elements");
    EXPECT_EQ(error_of<StrategyBoxIdInput>(R"({"box_id":"a","box_id":"a"})"), "duplicate field `box_id`");
    EXPECT_EQ(error_of<ListModelsInput>(R"({"base_url":"u","api_key":"k","protocol":"openai","auto_adapt_base_url":null})"),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(error_of<CreateClientKeyInput>(R"({"name":"n","quota":{"requestLimit":-1}})"),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(error_of<WebUiSettingsInput>(R"({"enabled":true})"), "missing field `port`");
    EXPECT_TRUE(error_of<SaveApiKeyPoolInput>(R"({"spec":{"name":"n"}})").starts_with("missing field `providerId`"));
    EXPECT_EQ(error_of<SaveRequestRuleInput>(
                  R"({"spec":{"id":"r","name":"n","scope":{"kind":"codex"},"enabled":true,"actions":[{"type":"setHeader","key":"k"}]}})"),
              "missing field `value`");
    EXPECT_EQ(error_of<SaveStrategyBoxInput>(R"({})"), "missing field `spec`");
    EXPECT_TRUE(error_of<ListModelsInput>(R"({"base_url":"u","api_key":"k","protocol":"gemini"})")
                    .starts_with("unknown variant `gemini`"));
}

TEST(RecordsCommands, ArgumentReads) {
    auto probe = arg<ProbeModelsInput>(R"({"provider_id":"p","model_names":[]})");
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->model_names.empty());

    for (const char* text : {R"({"pool_id":"p","key_id":null})", R"({"pool_id":"p"})", R"(["p",null])"}) {
        auto r = arg<ResetKeyUsageInput>(text);
        ASSERT_TRUE(r) << text;
        EXPECT_FALSE(r->key_id) << text;
    }

    auto create = arg<CreateClientKeyInput>(R"(["n",null])");
    ASSERT_TRUE(create);
    EXPECT_FALSE(create->key);
    EXPECT_FALSE(create->primary);
    EXPECT_FALSE(create->quota);

    auto quota = arg<UpdateClientKeyInput>(R"({"id":"i","quota":{"request_limit":5,"tokenLimit":7}})");
    ASSERT_TRUE(quota);
    ASSERT_TRUE(quota->quota);
    EXPECT_FALSE(quota->quota->request_limit.given);
    EXPECT_TRUE(quota->quota->token_limit.given);
    EXPECT_EQ(quota->quota->token_limit.value, 7u);

    // An update tells a limit left out from one removed (null).
    auto removed = arg<UpdateClientKeyInput>(R"({"id":"i","quota":{"requestLimit":null}})");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->quota->request_limit.given);
    EXPECT_FALSE(removed->quota->request_limit.value);
    EXPECT_FALSE(removed->quota->token_limit.given);

    auto models = arg<ListModelsInput>(R"({"base_url":"u","api_key":"k","protocol":"OpenAi"})");
    ASSERT_TRUE(models);
    EXPECT_TRUE(models->auto_adapt_base_url);
    EXPECT_EQ(models->protocol, ProviderProtocol::OpenAi);

    auto box = arg<SaveStrategyBoxInput>(R"({"spec":{"name":"b","publicModelId":"m","members":[]}})");
    ASSERT_TRUE(box) << box.error().message;
    EXPECT_EQ(box->box.name, "b");

    auto web = arg<WebUiSettingsInput>(R"([true, 8788])");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->port, 8788);
}

TEST(RecordsCommands, ChatTurnsLeaveOutAbsentMeasurements) {
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {
        {R"({"id":"1","role":"user","content":"hi","created_at":-1})",
         R"({"id":"1","role":"user","content":"hi","created_at":-1,"tokens_estimated":false})"},
        {R"({"id":"1","role":"user","content":"hi","created_at":5,"latency_ms":null,"tokens_per_sec":42,"model_name":"m"})",
         R"({"id":"1","role":"user","content":"hi","created_at":5,"tokens_per_sec":42.0,"tokens_estimated":false,"model_name":"m"})"},
        {R"(["1","a","c",0])", R"({"id":"1","role":"a","content":"c","created_at":0,"tokens_estimated":false})"},
    };
    for (const auto& c : cases) {
        auto t = read_json<ChatTurn>(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().message;
        EXPECT_EQ(write_json(*t), c.written);
    }
    auto h = read_json<ChatHistory>("{}");
    ASSERT_TRUE(h);
    EXPECT_EQ(write_json(*h), R"({"provider_id":"","messages":[]})");

    EXPECT_FALSE(read_json<ChatHistory>(R"({"messages":[{"id":"1","role":"a","content":"c","created_at":1.5}]})"));
    EXPECT_FALSE(read_json<ChatTurn>(R"({"id":"1","role":"a","content":"c","created_at":9223372036854775808})"));
    EXPECT_EQ(read_json<ChatTurn>(R"(["1","a","c"])").error().message,
              "invalid length 3, expected struct ChatTurn with 12 elements at line 1 column 13");
    EXPECT_EQ(error_of<HistoryMsg>(R"({"role":"user"})"), "missing field `content`");
    EXPECT_EQ(error_of<std::vector<MeImage>>(R"([{"media_type":"image/png"}])"), "missing field `data`");
    EXPECT_EQ(error_of<MeImage>(R"(["a"])"), "invalid length 1, expected struct MeImage with 2 elements");
}

TEST(RecordsCommands, UpdateRecords) {
    const char* full = R"({"current_version":"1","latest_version":"2","update_available":true,"release_notes":"n",)"
                       R"("release_url":"u","channel_label":"l","channel_prefix":"p","platform":"linux-x86_64"})";
    auto info = read_json<UpdateInfo>(full);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_FALSE(info->asset_url);
    EXPECT_EQ(write_json(*info),
              R"({"current_version":"1","latest_version":"2","update_available":true,"release_notes":"n",)"
              R"("release_url":"u","asset_name":null,"asset_url":null,"asset_sha256":null,"channel_label":"l",)"
              R"("channel_prefix":"p","platform":"linux-x86_64"})");
    EXPECT_EQ(error_of<UpdateInfo>(R"({"current_version":"1","latest_version":"2","update_available":true,)"
                                   R"("release_notes":"n","release_url":"u","channel_label":"l","channel_prefix":"p"})"),
              "missing field `platform`");

    EXPECT_EQ(read_update_channel_state("").last_prefix, "");
    EXPECT_EQ(read_update_channel_state("last_prefix = = \n").last_prefix, "");
    EXPECT_EQ(read_update_channel_state("other = 1\nlast_prefix = \"https://x/\"\n").last_prefix, "https://x/");
    auto text = write_update_channel_state({"https://x/"});
    ASSERT_TRUE(text);
    EXPECT_EQ(read_update_channel_state(*text).last_prefix, "https://x/");
    EXPECT_NE(write_update_channel_state({}).value().find("last_prefix"), std::string::npos);
}

TEST(RecordsCommands, CacheClearResult) {
    EXPECT_EQ(write_json(CacheClearResult{}), R"({"items":0,"bytes":0})");
    EXPECT_EQ(write_json(CacheClearResult{3, 18446744073709551615ull}), R"({"items":3,"bytes":18446744073709551615})");
}

}  // namespace
}  // namespace vorn::routing
