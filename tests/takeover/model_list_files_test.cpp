// WorkBuddy's models.json and DSH's patch files over real layouts in a temporary home.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "core/fs/atomic.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "support/temp_home.hpp"
#include "takeover/client_files.hpp"
#include "takeover/dsh.hpp"
#include "takeover/workbuddy.hpp"

namespace takeover = vorn::takeover;
namespace routing = vorn::routing;
namespace json = vorn::core::json;
namespace fs = std::filesystem;
using Models = std::vector<routing::ExposedModel>;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::size_t count_with(const fs::path& folder, std::string_view suffix) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().native().ends_with(suffix)) ++n;
    return n;
}

// The first ".bak" copy in a folder.
fs::path first_backup(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".bak") return e.path();
    return {};
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class ModelListFiles : public vorn::test::TempHomeTest {};

}  // namespace

TEST(ModelEntries, DshEntriesAndForeignFilter) {
    auto entries = takeover::dsh_model_entries({{"m", false}, {"c", true}});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(json::write(entries[0]), R"({"contextWindow":262144,"id":"m","input":["text"],"maxTokens":32768,"name":"m"})");
    EXPECT_EQ(*entries[1].get_string("name"), "c（仅对话）");
    EXPECT_EQ(*entries[1].get_string("id"), "c");
    EXPECT_TRUE(takeover::dsh_model_entries({}).empty());

    auto list = json::parse(R"(["s",1,{"vornOwner":"VORN-V1"},{"vornOwner":"vorn-v1"}])");
    auto kept = takeover::foreign_model_entries(list->as_array());
    EXPECT_EQ(json::write(json::Value(kept)), R"(["s",1,{"vornOwner":"VORN-V1"}])");
}

TEST_F(ModelListFiles, WorkBuddyWritesAndChecks) {
    const fs::path path = *takeover::workbuddy_models_path();
    EXPECT_EQ(path, home() / ".workbuddy" / "models.json");
    ::setenv("WORKBUDDY_CONFIG_DIR", "  ", 1);
    EXPECT_EQ(*takeover::workbuddy_models_path(), path);
    ::setenv("WORKBUDDY_CONFIG_DIR", " /wb ", 1);
    EXPECT_EQ(*takeover::workbuddy_models_path(), fs::path("/wb/models.json"));
    ::unsetenv("WORKBUDDY_CONFIG_DIR");

    const std::string url = "http://127.0.0.1:1/v1/chat/completions";
    // No file: an array of our entries only, owner-only.
    ASSERT_EQ(*takeover::write_workbuddy_models(path, {{"m1", false}, {"c", true}}, url, "k"), 2u);
    auto doc = json::parse(slurp(path));
    ASSERT_TRUE(doc && doc->is_array());
    EXPECT_EQ(json::write(doc->as_array()[0]),
              R"({"apiKey":"k","id":"m1","name":"m1","supportsImages":false,"supportsToolCall":true,"url":")" + url +
                  R"(","vendor":"Custom","vornOwner":"vorn-v1"})");
    EXPECT_EQ(*doc->as_array()[1].find("supportsToolCall"), json::Value(false));
    EXPECT_TRUE(slurp(path).ends_with("}\n]\n"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(*takeover::workbuddy_drift_check(path, {"m1", "c"}, url, "k"), (takeover::DriftCheck{false, ""}));
    EXPECT_EQ(*takeover::workbuddy_drift_check(path, {"m1", "c"}, url, "k2"),
              (takeover::DriftCheck{true, "m1 的 API Key 已改动；c 的 API Key 已改动"}));
    EXPECT_EQ(*takeover::workbuddy_drift_check(path, {"orvel"}, url, "k"),
              (takeover::DriftCheck{true, "多余模型 m1；多余模型 c；缺少模型 orvel"}));

    // The same document again: nothing written, no copy made.
    const std::string first = slurp(path);
    ASSERT_TRUE(takeover::write_workbuddy_models(path, {{"m1", false}, {"c", true}}, url, "k"));
    EXPECT_EQ(count_with(path.parent_path(), ".bak"), 0u);

    // An object with a user entry "orvel" and other members: kept as they are, ours after them.
    const std::string user = R"({"version": 2, "models": [{"id": "orvel", "name": "Mine", "apiKey": "sk"}], "theme": "dark"})";
    put(path, user);
    ASSERT_EQ(*takeover::write_workbuddy_models(path, {{"orvel", false}, {"m2", false}}, url, "k"), 1u);
    doc = json::parse(slurp(path));
    EXPECT_EQ(json::write(*doc->find("models")->as_array().begin()), R"({"id":"orvel","name":"Mine","apiKey":"sk"})");
    EXPECT_EQ(*doc->as_object()[0].value.as_u64(), 2u);
    EXPECT_EQ(*doc->get_string("theme"), "dark");
    EXPECT_EQ(count_with(path.parent_path(), ".bak"), 1u);
    EXPECT_EQ(mode_of(first_backup(path.parent_path())), 0600u);
    // Release takes ours out, keeps the file.
    ASSERT_EQ(*takeover::write_workbuddy_models(path, {}, "", ""), 0u);
    EXPECT_EQ(json::write(*json::parse(slurp(path))), R"({"version":2,"models":[{"id":"orvel","name":"Mine","apiKey":"sk"}],"theme":"dark"})");

    // Refusals leave the bytes alone.
    struct Bad {
        const char* text;
        std::string message;
    };
    const Bad bad[] = {{"garbage{", path.string() + " 不是合法 JSON，已中止写入以免覆盖原文件"},
                       {R"({"other": []})", "WorkBuddy models.json 缺少 models 数组"},
                       {R"({"models": {}})", "WorkBuddy models 不是数组"},
                       {"\"text\"", "WorkBuddy models.json 缺少 models 数组"}};
    for (const auto& b : bad) {
        put(path, b.text);
        auto r = takeover::write_workbuddy_models(path, {{"m", false}}, url, "k");
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().message, b.message);
        EXPECT_EQ(slurp(path), b.text);
    }
    put(path, "[]");
    ::chmod(path.c_str(), 0);
    if (::access(path.c_str(), R_OK) != 0) {
        auto r = takeover::write_workbuddy_models(path, {{"m", false}}, url, "k");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "无法读取 " + path.string());
    }
    ::chmod(path.c_str(), 0600);

    // Seven rewrites with a new key each time: the five newest copies stay.
    for (int k = 0; k < 7; ++k) {
        ASSERT_TRUE(takeover::write_workbuddy_models(path, {{"m", false}}, url, "key" + std::to_string(k)));
        ::usleep(2000);
    }
    EXPECT_EQ(count_with(path.parent_path(), ".bak"), 5u);
    EXPECT_EQ(count_with(path.parent_path(), ".vorn-tmp"), 0u);
    fs::remove(path);
    EXPECT_EQ(*takeover::workbuddy_drift_check(path, {"m"}, url, "k"), (takeover::DriftCheck{true, "models.json 不存在"}));
}

// A failed write of the temporary file: the model list names it with its own message, other
// client files with the common one; the system's error is kept and the file stays as it was.
TEST_F(ModelListFiles, AFailedTemporaryWriteNamesTheTemporaryFile) {
    namespace hooks = vorn::core::fs::test_hooks;
    const fs::path models = *takeover::workbuddy_models_path();
    const fs::path dsh = takeover::dsh_home();
    fs::create_directories(dsh / "profiles" / "a");
    put(dsh / "profiles" / "a" / "package.json", "{}");
    const fs::path patch = dsh / "profiles" / "a" / "cordis.patch.yml";
    put(models, "[]");
    put(patch, "[]\n");
    struct Case {
        fs::path file;
        std::string message_start;
        std::function<vorn::core::Status()> write;
    };
    const std::string url = "http://127.0.0.1:1/v1/chat/completions";
    const std::vector<Case> cases = {
        {models, "无法写临时文件 ",
         [&]() -> vorn::core::Status {
             auto r = takeover::write_workbuddy_models(models, {{"m", false}}, url, "k");
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {patch, "无法写入临时文件 ",
         [&]() -> vorn::core::Status {
             auto r = takeover::apply_dsh_takeover(takeover::dsh_patch_files(dsh), {{"m", false}}, "http://127.0.0.1:1/v1", "k");
             if (!r) return std::unexpected(r.error());
             return {};
         }},
    };
    for (const auto& c : cases) {
        const std::string before = slurp(c.file);
        hooks::fail_at(hooks::Step::WriteTemp, c.file.filename().string());
        auto written = c.write();
        hooks::fail_at(std::nullopt);
        ASSERT_FALSE(written) << c.file;
        const std::string& message = written.error().message;
        ASSERT_EQ(message.rfind(c.message_start + c.file.string() + ".vorn-tmp.", 0), 0u) << message;
        ASSERT_EQ(written.error().causes.size(), 1u) << message;
        EXPECT_NE(written.error().causes[0].find("os error"), std::string::npos) << written.error().causes[0];
        EXPECT_EQ(slurp(c.file), before);
        EXPECT_EQ(count_with(c.file.parent_path(), ".bak"), 0u);
    }
}

TEST_F(ModelListFiles, DshProfiles) {
    const fs::path dsh = takeover::dsh_home();
    EXPECT_EQ(dsh, home() / ".dsh");
    const std::string base = "http://127.0.0.1:1/v1";
    EXPECT_EQ(*takeover::apply_dsh_takeover(takeover::dsh_patch_files(dsh), {{"m", false}}, base, "k"), 0u);
    EXPECT_EQ(*takeover::release_dsh_takeover(dsh), 0u);
    EXPECT_EQ(takeover::probe_dsh_drift(dsh, {"m"}, base, "k"),
              (takeover::DriftCheck{true, "未发现 DSH profile（~/.dsh/profiles）"}));

    for (const char* p : {"a", "b", ".hidden", "no-package"}) fs::create_directories(dsh / "profiles" / p);
    for (const char* p : {"a", "b", ".hidden"}) put(dsh / "profiles" / p / "package.json", "{}");
    const fs::path a = dsh / "profiles" / "a" / "cordis.patch.yml";
    const fs::path b = dsh / "profiles" / "b" / "cordis.patch.yml";
    EXPECT_EQ(takeover::dsh_patch_files(dsh), (std::vector<fs::path>{a, b}));
    EXPECT_EQ(takeover::probe_dsh_drift(dsh, {"m"}, base, "k").detail,
              a.string() + " 缺少 vorn provider；" + b.string() + " 缺少 vorn provider");

    // a: the user's entries in their order and types; b: empty.
    const std::string user = "# plugins of mine\n- id: other\n  port: \"8080\"\n  enabled: true\n  zeta: 1\n  alpha: x\n"
                             "- id: llm-pi-ai\n  config:\n    providers:\n      mine:\n        baseURL: http://mine.invalid\n"
                             "    keep: 3\n";
    put(a, user);
    ASSERT_EQ(*takeover::apply_dsh_takeover(takeover::dsh_patch_files(dsh), {{"m", false}, {"c", true}}, base + "/", "k"), 2u);
    YAML::Node doc = YAML::LoadFile(a.string());
    ASSERT_TRUE(doc.IsSequence());
    EXPECT_EQ(doc[0]["port"].Tag(), "!");  // still a quoted text
    EXPECT_EQ(doc[0]["port"].Scalar(), "8080");
    std::vector<std::string> keys;
    for (const auto& kv : doc[0]) keys.push_back(kv.first.Scalar());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "port", "enabled", "zeta", "alpha"}));
    EXPECT_EQ(doc[1]["config"]["providers"]["mine"]["baseURL"].Scalar(), "http://mine.invalid");
    YAML::Node vorn = doc[1]["config"]["providers"]["vorn"];
    EXPECT_EQ(vorn["baseURL"].Scalar(), base);
    EXPECT_EQ(vorn["headers"]["Authorization"].Scalar(), "Bearer k");
    EXPECT_EQ(vorn["models"][1]["name"].Scalar(), "c（仅对话）");
    keys.clear();
    for (const auto& kv : vorn) keys.push_back(kv.first.Scalar());
    EXPECT_EQ(keys, (std::vector<std::string>{"api", "baseURL", "displayName", "headers", "models"}));
    YAML::Node created = YAML::LoadFile(b.string());
    EXPECT_EQ(created[0]["name"].Scalar(), "@deepseek-ai/dsh-llm-pi-ai");
    EXPECT_EQ(mode_of(b), 0600u);
    EXPECT_EQ(count_with(a.parent_path(), ".bak"), 1u);
    EXPECT_EQ(count_with(b.parent_path(), ".bak"), 0u);
    EXPECT_EQ(slurp(first_backup(a.parent_path())), user);
    EXPECT_EQ(takeover::probe_dsh_drift(dsh, {"m", "c"}, base, "k"), (takeover::DriftCheck{false, ""}));
    EXPECT_EQ(takeover::probe_dsh_drift(dsh, {"m", "x"}, base + "//", "k2").detail,
              "API Key 已改动；缺少模型 x；API Key 已改动；缺少模型 x");
    EXPECT_EQ(takeover::probe_dsh_drift(dsh, {"m"}, "HTTP://127.0.0.1:1/v1", "k").detail, "baseURL 已改动；baseURL 已改动");

    // Again with the same values: nothing rewritten.
    EXPECT_EQ(*takeover::apply_dsh_takeover(takeover::dsh_patch_files(dsh), {{"m", false}, {"c", true}}, base, "k"), 0u);

    // Release: only vorn goes, "mine" and "keep" stay; b loses its emptied containers.
    EXPECT_EQ(*takeover::release_dsh_takeover(dsh), 2u);
    doc = YAML::LoadFile(a.string());
    EXPECT_FALSE(doc[1]["config"]["providers"]["vorn"]);
    EXPECT_TRUE(doc[1]["config"]["providers"]["mine"]);
    EXPECT_EQ(doc[1]["config"]["keep"].as<int>(), 3);
    created = YAML::LoadFile(b.string());
    EXPECT_FALSE(created[0]["config"]);

    // A commented file without our provider is left byte for byte; refusals leave bytes alone.
    const std::string commented = "# nothing of ours\n- id: llm-pi-ai # the plugin\n  config: {providers: {mine: {}}}\n";
    put(a, commented);
    EXPECT_EQ(*takeover::release_dsh_takeover(dsh), 0u);
    EXPECT_EQ(slurp(a), commented);
    struct Bad {
        std::string text;
        std::string message;
    };
    const Bad bad[] = {{"- [unclosed", a.string() + " 不是合法 YAML，已中止写入以免覆盖原文件"},
                       {"key: value\n", a.string() + " 顶层不是数组，已中止写入以免覆盖原文件"},
                       {"- id: llm-pi-ai\n  config: 3\n", a.string() + " 中 llm-pi-ai 的 config 或 providers 不是映射，已中止写入以免覆盖原文件"},
                       {"- id: llm-pi-ai\n  config:\n    providers: [1]\n",
                        a.string() + " 中 llm-pi-ai 的 config 或 providers 不是映射，已中止写入以免覆盖原文件"}};
    for (const auto& x : bad) {
        put(a, x.text);
        auto r = takeover::apply_dsh_takeover({a}, {{"m", false}}, base, "k");
        ASSERT_FALSE(r) << x.text;
        EXPECT_EQ(r.error().message, x.message);
        EXPECT_EQ(slurp(a), x.text);
    }
    put(a, "key: value\n");
    EXPECT_EQ(takeover::probe_dsh_drift(dsh, {}, base, "k").detail,
              a.string() + " 不是数组；" + b.string() + " 缺少 vorn provider");
}
