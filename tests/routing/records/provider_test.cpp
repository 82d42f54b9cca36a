// Provider records: reading with defaults, enum spellings, the positional form, the page view,
// new records and model list entries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/json/value.hpp"
#include "core/record/record.hpp"
#include "routing/records/provider_schema.hpp"
#include "routing/settings/provider_view.hpp"

namespace rec = vorn::core::record;
using namespace vorn::routing;
using ::testing::HasSubstr;

namespace {

constexpr const char* required_only =
    R"({"id":"a","name":"n","provider":"p","base_url":"u","api_key":"k","model_name":"m","enabled":true,"status":"Unknown"})";

TEST(ProviderRecord, RequiredKeysOnlyReadWithDefaultsAndWriteInOrder) {
    auto p = rec::read_json<ProviderConfig>(required_only);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->protocol, ProviderProtocol::OpenAi);
    EXPECT_FALSE(p->model_alias);
    EXPECT_TRUE(p->auto_adapt_base_url);
    EXPECT_TRUE(p->tool_text_retry_enabled);
    EXPECT_EQ(p->tool_text_retry_extra, 2u);
    EXPECT_EQ(rec::write_json(*p),
              R"({"id":"a","name":"n","provider":"p","base_url":"u","api_key":"k","model_name":"m",)"
              R"("protocol":"openai","enabled":true,"status":"Unknown","last_checked_at":null,"last_error":null,)"
              R"("model_alias":null,"auto_adapt_base_url":true,"tool_text_retry_enabled":true,"tool_text_retry_extra":2})");
}

TEST(ProviderRecord, MissingStatusFails) {
    auto p = rec::read_json<ProviderConfig>(
        R"({"id":"a","name":"n","provider":"p","base_url":"u","api_key":"k","model_name":"m","enabled":true})");
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message, HasSubstr("missing field `status`"));
}

TEST(ProviderRecord, ProtocolSpellings) {
    struct Case {
        const char* given;
        ProviderProtocol read;
        const char* written;
    };
    for (const Case& c : {Case{"OpenAI", ProviderProtocol::OpenAi, "openai"}, Case{"OpenAi", ProviderProtocol::OpenAi, "openai"},
                          Case{"open_ai", ProviderProtocol::OpenAi, "openai"}, Case{"openai", ProviderProtocol::OpenAi, "openai"},
                          Case{"anthropic", ProviderProtocol::Anthropic, "anthropic"}}) {
        auto v = rec::enum_from_text<ProviderProtocol>(c.given);
        ASSERT_TRUE(v) << c.given;
        EXPECT_EQ(*v, c.read);
        EXPECT_EQ(rec::enum_text(*v), c.written);
    }
    std::string text = required_only;
    text.insert(text.size() - 1, R"(,"protocol":"OpenAi")");
    auto p = rec::read_json<ProviderConfig>(text);
    ASSERT_TRUE(p);
    EXPECT_THAT(rec::write_json(*p), HasSubstr(R"("protocol":"openai")"));
}

TEST(ProviderRecord, UnknownSpellingsListTheAcceptedNames) {
    struct Case {
        std::string error;
        const char* expected;
    };
    Case cases[] = {
        {rec::enum_from_text<ProviderProtocol>("Anthropic").error().message,
         "unknown variant `Anthropic`, expected one of `OpenAI`, `OpenAi`, `open_ai`, `openai`, `anthropic`"},
        {rec::enum_from_text<AnthropicAccessMode>("Auto").error().message,
         "unknown variant `Auto`, expected one of `auto`, `open_ai`, `openai`, `anthropic`"},
        {rec::enum_from_text<QuitBehavior>("Stop_All").error().message,
         "unknown variant `Stop_All`, expected one of `exit_only`, `stop_gateway`, `stop_all`"},
        {rec::enum_from_text<ProviderStatus>("unknown").error().message,
         "unknown variant `unknown`, expected one of `Unknown`, `Available`, `Unavailable`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(ProviderRecord, PositionalForm) {
    auto eleven = rec::read_json<ProviderConfig>(R"(["a","n","p","u","k","m","openai",true,"Available",null,null])");
    ASSERT_TRUE(eleven) << eleven.error().message;
    EXPECT_EQ(eleven->status, ProviderStatus::Available);
    EXPECT_TRUE(eleven->tool_text_retry_enabled);
    EXPECT_EQ(eleven->tool_text_retry_extra, 2u);

    auto ten = rec::from_value<ProviderConfig>(
        *rec::parse_json_text(R"(["a","n","p","u","k","m","openai",true,"Available",null])"));
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error().message, "invalid length 10, expected struct ProviderConfig with 15 elements");
}

TEST(ProviderRecord, TimesAreWrittenWithZ) {
    std::string text = required_only;
    text.insert(text.size() - 1, R"(,"last_checked_at":"2025-01-02T11:04:05+08:00")");
    auto p = rec::read_json<ProviderConfig>(text);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_THAT(rec::write_json(*p), HasSubstr(R"("last_checked_at":"2025-01-02T03:04:05Z")"));
}

ProviderConfig sample(std::string key, std::optional<std::string> alias) {
    ProviderConfig p;
    p.id = "p1";
    p.name = "n";
    p.provider = "OpenAI Compatible";
    p.base_url = "https://x/v1";
    p.api_key = std::move(key);
    p.model_name = "m";
    p.model_alias = std::move(alias);
    return p;
}

TEST(ProviderRecord, PublicModelId) {
    struct Case {
        std::optional<std::string> alias;
        const char* id;
    };
    for (const Case& c : {Case{std::nullopt, "orvel"}, Case{"   ", "orvel"}, Case{"", "orvel"}, Case{" gpt-x ", "gpt-x"},
                          Case{"\u3000Model\t", "Model"}})
        EXPECT_EQ(public_model_id(sample("k", c.alias)), c.id);
}

TEST(ProviderRecord, FreeChannelTest) {
    struct Case {
        const char* id;
        const char* provider;
        bool free;
    };
    for (const Case& c : {Case{"vorn-free", "x", true}, Case{"VORN-ZEN-FREE", "x", true}, Case{"p", "VORN-FREE", true},
                          Case{"p", "vorn-zen-free", false}, Case{"vorn-free-2", "x", false}}) {
        ProviderConfig p = sample("k", std::nullopt);
        p.id = c.id;
        p.provider = c.provider;
        EXPECT_EQ(is_free_channel(p), c.free) << c.id << " " << c.provider;
        EXPECT_EQ(provider_view(p).experimental, c.free);
    }
}

TEST(ProviderRecord, ViewShowsOnlyTheMaskedKeyInOrder) {
    ProviderView nine = provider_view(sample("abcdefghi", "  "));
    EXPECT_EQ(nine.api_key_masked, "abcd****fghi");
    EXPECT_EQ(nine.api_key, "abcd****fghi");
    EXPECT_EQ(nine.public_model_id, "orvel");
    EXPECT_EQ(provider_view(sample("abcdefgh", std::nullopt)).api_key_masked, "********");

    auto v = rec::to_value(nine);
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "provider", "base_url", "api_key", "api_key_masked",
                                              "model_name", "model_alias", "public_model_id", "protocol", "enabled",
                                              "status", "last_checked_at", "last_error", "auto_adapt_base_url",
                                              "tool_text_retry_enabled", "tool_text_retry_extra", "experimental"}));
}

TEST(ProviderRecord, NewRecord) {
    ProviderConfig a = new_provider_record("默认模型", "OpenAI Compatible", "https://h/v1//", "key", "m");
    ProviderConfig b = new_provider_record("n", "p", "///", "", "");
    EXPECT_EQ(a.base_url, "https://h/v1");
    EXPECT_EQ(b.base_url, "");
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.id[14], '4');
    EXPECT_NE(a.id, b.id);
    EXPECT_TRUE(a.enabled);
    EXPECT_TRUE(a.auto_adapt_base_url);
    EXPECT_FALSE(a.tool_text_retry_enabled);
    EXPECT_EQ(a.tool_text_retry_extra, 0u);
    EXPECT_EQ(a.status, ProviderStatus::Unknown);
    EXPECT_FALSE(a.last_checked_at || a.last_error || a.model_alias);
    EXPECT_EQ(a.name, "默认模型");
    EXPECT_EQ(a.api_key, "key");
}

TEST(ProviderRecord, ModelListEntriesOncePerPublicId) {
    std::set<std::string> listed;
    auto first = model_list_entry(listed, sample("k", std::nullopt));
    auto second = model_list_entry(listed, sample("k", " orvel "));
    auto upper = model_list_entry(listed, sample("k", "ORVEL"));
    ASSERT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(upper);
    EXPECT_EQ(rec::write_json(*first), R"({"created":0,"id":"orvel","object":"model","owned_by":"OpenAI Compatible"})");
}

}  // namespace
