// Client detection over a temporary home: client folders, two PATH folders of small programs,
// a stand-in for /etc/environment, env.sh written through the user environment layer, and a
// profile store in the configuration folder.

#include "takeover/detect.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "core/json/write.hpp"
#include "core/lists/order.hpp"
#include "core/process/env.hpp"
#include "core/os/user_env.hpp"
#include "store/cli_skill.hpp"
#include "support/temp_home.hpp"
#include "routing/clients/profile_store.hpp"

namespace takeover = vorn::takeover;
namespace routing = vorn::routing;
namespace process = vorn::core::process;
namespace fs = std::filesystem;
using Ids = std::vector<std::string>;
using Detected = std::vector<takeover::DetectedClient>;

namespace {

constexpr std::string_view kKnownPresent = "已知客户端目录";
constexpr std::string_view kKnownAbsent = "已知客户端目录（本机未检出，可主动接管）";

class Detection : public vorn::test::TempHomeTest {
protected:
    void SetUp() override {
        if (const char* p = ::getenv("PATH")) old_path_ = p;
        a_ = home() / "bin-a";
        b_ = home() / "bin-b";
        fs::create_directories(a_);
        fs::create_directories(b_);
        ::setenv("PATH", (a_.string() + "::" + b_.string()).c_str(), 1);
        options_.system_environment_file = home() / "etc-environment";
        put(options_.system_environment_file, "# machine-wide\n\nLANG=C.UTF-8\n");
    }
    void TearDown() override {
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        else ::unsetenv("PATH");
        for (const auto& name : set_vars_) ::unsetenv(name.c_str());
        process::test_hooks::clear_process_env_overlay();
    }

    static void put(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        ::chmod(p.c_str(), mode);
    }
    static fs::path program(const fs::path& p) {
        put(p, "#!/bin/sh\n", 0755);
        return p;
    }
    void folder(std::string_view rel) { fs::create_directories(home() / std::string(rel)); }
    void set_var(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        set_vars_.push_back(name);
    }

    Detected detect(std::string_view query) {
        Detected out = takeover::detect_clients(config_dir(), query, options_);
        check_invariants(out);
        return out;
    }

    static void check_invariants(const Detected& list) {
        for (const auto& d : list) {
            SCOPED_TRACE(d.id);
            EXPECT_FALSE(d.hit_reasons.empty());
            EXPECT_TRUE(d.confidence == "high" || d.confidence == "low") << d.confidence;
            EXPECT_EQ(d.warning.has_value(), d.confidence != "high");
            if (d.requires_path) {
                EXPECT_EQ(d.confidence, "low");
            }
        }
        for (std::size_t i = 1; i < list.size(); ++i)
            EXPECT_FALSE(vorn::core::lists::detected_client_order(list[i].name, list[i].confidence, list[i - 1].name,
                                                                 list[i - 1].confidence))
                << list[i - 1].id << " before " << list[i].id;
    }
    static Ids ids(const Detected& list) {
        Ids out;
        for (const auto& d : list) out.push_back(d.id);
        return out;
    }
    static std::set<std::string> id_set(const Detected& list) {
        auto v = ids(list);
        return {v.begin(), v.end()};
    }
    static const takeover::DetectedClient& find(const Detected& list, std::string_view id) {
        for (const auto& d : list)
            if (d.id == id) return d;
        ADD_FAILURE() << "no record " << id;
        static const takeover::DetectedClient none;
        return none;
    }
    static bool has_reason(const takeover::DetectedClient& d, std::string_view r) {
        return std::find(d.hit_reasons.begin(), d.hit_reasons.end(), r) != d.hit_reasons.end();
    }

    fs::path a_, b_;
    takeover::DetectOptions options_;

private:
    std::optional<std::string> old_path_;
    std::vector<std::string> set_vars_;
};

}  // namespace

TEST_F(Detection, ShortQueriesListTheCatalogueAsFoundHere) {
    folder(".claude/skills");
    const fs::path claude = program(a_ / "claude");
    for (const char* query : {"", "  c  ", "x", "\t"}) {
        SCOPED_TRACE(query);
        const Detected list = detect(query);
        ASSERT_EQ(list.size(), 24u);
        EXPECT_EQ(list.front().id, "claude-code");

        const auto& present = find(list, "claude-code");
        EXPECT_EQ(present.confidence, "high");
        EXPECT_EQ(present.hit_reasons,
                  (Ids{"CLI: " + claude.string(), "配置目录: " + (home() / ".claude").string(),
                       "技能目录: " + (home() / ".claude/skills").string(), std::string(kKnownPresent)}));
        EXPECT_EQ(present.cli_path, claude.string());
        EXPECT_EQ(present.settings_path, (home() / ".claude").string());
        EXPECT_FALSE(present.requires_path);

        const auto& absent = find(list, "kiro");
        EXPECT_EQ(absent.confidence, "low");
        EXPECT_EQ(absent.hit_reasons, Ids{std::string(kKnownAbsent)});
        EXPECT_EQ(absent.warning, "本机未检出该客户端，接管前请核对技能目录");
        EXPECT_EQ(absent.cli_path, std::nullopt);
        EXPECT_EQ(absent.settings_path, std::nullopt);
        EXPECT_FALSE(absent.requires_path);
        EXPECT_EQ(absent.skill_dirs, (Ids{(home() / ".kiro/skills").string(), (home() / ".agents/skills").string()}));
        EXPECT_EQ(absent.launch_command, "kiro");
    }
}

TEST_F(Detection, CodeFindsProfilesThenPathProgramsThenCatalogueRows) {
    for (const char* name : {"codebuddy", "code", "codex", "opencode"}) program(a_ / name);
    const Detected list = detect("code");
    EXPECT_EQ(id_set(list), (std::set<std::string>{"codex", "vscode", "discovered-codebuddy", "claude-code", "opencode",
                                                   "qwen-code", "codebuddy", "codegeex", "windsurf"}));
    ASSERT_EQ(list.size(), 9u);

    // Stage 1: the profiles, with their programs found among the filtered executables.
    const auto& codex = find(list, "codex");
    EXPECT_EQ(codex.cli_path, (a_ / "codex").string());
    EXPECT_FALSE(has_reason(codex, kKnownPresent));
    const auto& vscode = find(list, "vscode");
    EXPECT_EQ(vscode.cli_path, (a_ / "code").string());
    EXPECT_EQ(vscode.confidence, "low");  // an editor with no folder of its own here
    EXPECT_TRUE(vscode.requires_path);
    EXPECT_EQ(vscode.warning, "未识别为 Agent，请补充目录");
    EXPECT_EQ(vscode.config_note, "纯编辑器：需补配置/技能目录；仅写用户环境变量");

    // Stage 2: a program on PATH that no profile names.
    const auto& buddy = find(list, "discovered-codebuddy");
    EXPECT_EQ(buddy.name, "codebuddy");
    EXPECT_EQ(buddy.vendor, "Detected");
    EXPECT_EQ(buddy.protocol, "openai");
    EXPECT_EQ(buddy.hit_reasons, Ids{"PATH: " + (a_ / "codebuddy").string()});
    EXPECT_EQ(buddy.warning, "未识别到 Agent 特征，请补充目录");
    EXPECT_EQ(buddy.config_note, "未识别客户端：能力未声明，请补充目录后核对");
    EXPECT_EQ(buddy.launch_command, "codebuddy");
    EXPECT_TRUE(buddy.requires_path);
    EXPECT_TRUE(buddy.skill_dirs.empty());
    EXPECT_EQ(buddy.env_vars, (std::map<std::string, std::string>{{"OPENAI_API_KEY", "{client_key}"},
                                                                  {"OPENAI_BASE_URL", "{openai_base}"}}));

    // Stage 3: catalogue rows, evaluated with the unfiltered list.
    const auto& row = find(list, "codebuddy");
    EXPECT_EQ(row.cli_path, (a_ / "codebuddy").string());
    EXPECT_EQ(row.hit_reasons.back(), kKnownPresent);
    EXPECT_EQ(find(list, "windsurf").hit_reasons, Ids{std::string(kKnownAbsent)});
}

TEST_F(Detection, ProfilesMatchByKeywordVendorNameAndId) {
    folder(".claude");
    program(b_ / "claude");
    const Detected claude = detect("claude");
    ASSERT_EQ(ids(claude), Ids{"claude-code"});
    EXPECT_EQ(claude[0].confidence, "high");
    EXPECT_TRUE(has_reason(claude[0], "CLI: " + (b_ / "claude").string()));
    EXPECT_TRUE(has_reason(claude[0], "配置目录: " + (home() / ".claude").string()));
    // The skill folder that does not exist is listed as the catalogue writes it.
    EXPECT_EQ(claude[0].skill_dirs, Ids{"~/.claude/skills"});
    EXPECT_EQ(claude[0].clear_vars, (Ids{"ANTHROPIC_API_KEY", "CLAUDE_CODE_API_KEY"}));

    struct Case {
        const char* query;
        Ids expected;
        bool from_profile;
    };
    for (const Case& c : {Case{"anthropic", {"claude-code"}, true}, Case{"Google", {"gemini-cli"}, true},
                          Case{"chatgpt", {"codex"}, true}, Case{"gpt", {"codex"}, false},
                          Case{"claude-", {"claude-code"}, true}, Case{"nothing-like-it", {}, true}}) {
        SCOPED_TRACE(c.query);
        const Detected list = detect(c.query);
        EXPECT_EQ(ids(list), c.expected);
        if (list.size() != 1) continue;
        // A catalogue row ends with the catalogue reason; a profile match never has it.
        const std::string& last = list[0].hit_reasons.back();
        EXPECT_EQ(last == kKnownPresent || last == kKnownAbsent, !c.from_profile) << last;
    }

    // Nothing found for a profile whose row lists skill folders: still "high", by keyword only.
    const Detected gemini = detect("gemini");
    ASSERT_EQ(ids(gemini), Ids{"gemini-cli"});
    EXPECT_EQ(gemini[0].confidence, "high");
    EXPECT_EQ(gemini[0].hit_reasons, Ids{"关键词匹配（本机未检测到 CLI/目录）"});
}

TEST_F(Detection, AnEditorIsHighOnlyWithItsFolders) {
    program(a_ / "cursor");
    Detected list = detect("cursor");
    ASSERT_EQ(ids(list), Ids{"cursor"});
    EXPECT_EQ(list[0].confidence, "low");
    EXPECT_EQ(list[0].cli_path, (a_ / "cursor").string());
    EXPECT_EQ(list[0].warning, "未识别为 Agent，请补充目录");
    EXPECT_TRUE(list[0].requires_path);

    folder(".cursor");
    list = detect("cursor");
    ASSERT_EQ(ids(list), Ids{"cursor"});
    EXPECT_EQ(list[0].confidence, "high");
    EXPECT_FALSE(list[0].requires_path);
    EXPECT_EQ(list[0].warning, std::nullopt);
}

// Our own files make no client installed: a skill folder we created for the console skill does
// not count, one of the user's does.
TEST_F(Detection, FoldersWeMadeForOurOwnFilesDoNotCount) {
    const fs::path shared = home() / ".agents" / "skills";
    ASSERT_TRUE(vorn::store::install_cli_skill({shared, home() / ".claude" / "skills"}));
    for (std::string_view id : {"cursor", "windsurf"}) {
        SCOPED_TRACE(id);
        Detected list = detect(id);
        ASSERT_EQ(ids(list), Ids{std::string(id)});
        EXPECT_EQ(list[0].confidence, "low");
    }
    EXPECT_EQ(find(detect("claude"), "claude-code").settings_path, std::nullopt) << "~/.claude is ours";

    // Taken back: nothing of ours is left, the folders we made included.
    ASSERT_TRUE(vorn::store::remove_cli_skill({shared, home() / ".claude" / "skills"}));
    EXPECT_FALSE(fs::exists(home() / ".agents"));
    EXPECT_FALSE(fs::exists(home() / ".claude"));

    // The user's own folder counts, whatever of ours is in it.
    folder(".agents/skills");
    ASSERT_TRUE(vorn::store::install_cli_skill({shared}));
    EXPECT_EQ(detect("cursor")[0].confidence, "high");
    ASSERT_TRUE(vorn::store::remove_cli_skill({shared}));
    EXPECT_TRUE(fs::is_directory(shared));
}

TEST_F(Detection, EnvironmentVariablesCountFromTheProcessEnvShAndTheMachineFile) {
    struct Case {
        const char* where;
        const char* name;
    };
    for (const Case& c : {Case{"process", "Aider_Model"}, Case{"env.sh", "AIDER_EDITOR"},
                          Case{"machine", "aider_dark_mode"}, Case{"nowhere", ""}}) {
        SCOPED_TRACE(c.where);
        const std::string where = c.where;
        if (where == "process") set_var(c.name, "gpt");
        if (where == "env.sh") {
            ASSERT_TRUE(vorn::core::os::set_user_env_var(c.name, "vim"));
            process::forget_process_env(c.name);  // env.sh only, not our own environment
            ASSERT_FALSE(process::process_env(c.name));
        }
        if (where == "machine") put(options_.system_environment_file, std::string(c.name) + "=1\n# AIDER_NOT=1\n");

        const Detected list = detect("aider");
        ASSERT_EQ(ids(list), Ids{"aider"});
        EXPECT_EQ(has_reason(list[0], "环境变量: AIDER"), where != "nowhere");

        if (where == "process") ::unsetenv(c.name);
        if (where == "env.sh") vorn::core::os::delete_user_env_var(c.name);
        if (where == "machine") put(options_.system_environment_file, "");
    }
}

TEST_F(Detection, PathProgramsAreListedOncePerNameAndOnlyWhenExecutable) {
    const fs::path mine = program(a_ / "My Tool");
    program(b_ / "my-tool.sh");
    program(a_ / "toolbox");
    program(b_ / "toolbox");
    put(a_ / "tool-not-executable", "x");
    fs::create_directories(b_ / "toolfolder");

    const auto scanned = takeover::scan_path_executables("TOOL");
    EXPECT_EQ(scanned.size(), 4u);
    for (const auto& p : scanned) {
        EXPECT_NE(p.filename(), "tool-not-executable");
        EXPECT_NE(p.filename(), "toolfolder");
    }

    const Detected list = detect("tool");
    EXPECT_EQ(ids(list), (Ids{"discovered-my-tool", "discovered-toolbox"}));
    const auto& tool = find(list, "discovered-my-tool");
    EXPECT_EQ(tool.name, "my tool");
    EXPECT_EQ(tool.cli_path, mine.string());
    EXPECT_EQ(find(list, "discovered-toolbox").cli_path, (a_ / "toolbox").string());

    ::unsetenv("PATH");
    EXPECT_TRUE(takeover::scan_path_executables().empty());
    EXPECT_TRUE(detect("tool").empty());
}

TEST_F(Detection, AlreadyAddedFollowsTheMergedProfileList) {
    auto added = [&](const Detected& list) {
        std::set<std::string> out;
        for (const auto& d : list)
            if (d.already_added) out.insert(d.id);
        return out;
    };
    EXPECT_EQ(added(detect("")), (std::set<std::string>{"claude-code", "codex", "workbuddy", "dsh"}));

    ASSERT_TRUE(routing::delete_takeover_profile(config_dir(), "Codex"));
    routing::TakeoverProfile custom;
    custom.id = "OpenCode";
    custom.name = "OpenCode";
    custom.vendor = "OpenCode";
    custom.protocol = "openai";
    ASSERT_TRUE(routing::upsert_custom_profile(config_dir(), custom));
    EXPECT_EQ(added(detect("")), (std::set<std::string>{"claude-code", "opencode", "workbuddy", "dsh"}));
    EXPECT_TRUE(find(detect("opencode"), "opencode").already_added);
}

TEST_F(Detection, TheTwoEncodings) {
    const Detected list = detect("");
    const std::string text = takeover::detected_clients_text(list);
    EXPECT_TRUE(text.starts_with("[{\"id\":")) << text.substr(0, 40);
    EXPECT_NE(text.find(R"("env_vars":{"ANTHROPIC_AUTH_TOKEN":"{client_key}","ANTHROPIC_BASE_URL":"{anthropic_base}"})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("id":"workbuddy","name":"WorkBuddy")"), std::string::npos);

    const auto& codex = find(list, "codex");
    Ids keys;
    for (const auto& [k, v] : codex.env_vars) keys.push_back(k);
    EXPECT_EQ(keys, (Ids{"OPENAI_API_BASE", "OPENAI_API_KEY", "OPENAI_BASE_URL"}));

    const auto& workbuddy = find(list, "workbuddy");
    const std::string one = takeover::detected_clients_text({workbuddy});
    EXPECT_NE(one.find(R"("launch_command":null)"), std::string::npos) << one;
    EXPECT_NE(one.find(R"("cli_path":null,"settings_path":null)"), std::string::npos) << one;

    const auto value = takeover::detected_client_value(workbuddy);
    Ids value_keys;
    for (const auto& m : value.as_object()) value_keys.push_back(m.key);
    // Byte order: "clear_vars" comes before "cli_path".
    EXPECT_EQ(value_keys, (Ids{"already_added", "clear_vars", "cli_path", "confidence", "config_note", "env_vars",
                               "hit_reasons", "id", "launch_command", "name", "protocol", "requires_path",
                               "settings_path", "skill_dirs", "vendor", "warning", "writable_fields"}));
    const std::string written = vorn::core::json::write(value);
    EXPECT_TRUE(written.starts_with(R"({"already_added":true,"clear_vars":[],"cli_path":null,"confidence":"low",)"))
        << written;
}
