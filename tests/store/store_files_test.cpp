// Store records and files: exact file forms, fallbacks, corrupt files kept aside.
#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/record/record.hpp"
#include "store/records.hpp"
#include "store/repos.hpp"
#include "store/store_files.hpp"
#include "store/store_fixture.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using test::file_text;
using test::write_file;

class StoreFilesTest : public test::StoreTest {};

// Returns the contents of the files in `folder` whose names begin with `name` + ".corrupt-". The
// rest of the name is left open, so a test need not know how a copy is numbered or dated. A
// missing folder gives an empty result, because the error_code form of the iterator does not
// throw. Directory order is unspecified, so comparing the result with a list is only dependable
// for one copy.
std::vector<std::string> corrupt_copies(const stdfs::path& folder, const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(file_text(e.path()));
    return out;
}

// Compared byte for byte with what load_repos() writes on a fresh store, so the order of tables
// and keys, the blank line between tables and the final newline all count. The literal starts
// right after the opening parenthesis to avoid a leading newline. A change to default_repos() has
// to be repeated here.
constexpr std::string_view fresh_repos_toml = R"([[repos]]
id = "brelwick-loam-skills"
owner = "brelwick"
repo = "loam-skills"
branch = "main"
clone_url = "https://gitee.com/brelwick/loam-skills"
weight = 200
enabled = true

[[repos]]
id = "anthropics-skills"
owner = "anthropics"
repo = "skills"
branch = "main"
clone_url = "https://github.com/anthropics/skills"
weight = 150
enabled = true

[[repos]]
id = "composiohq-awesome-claude-skills"
owner = "ComposioHQ"
repo = "awesome-claude-skills"
branch = "master"
clone_url = "https://github.com/ComposioHQ/awesome-claude-skills"
weight = 50
enabled = false

[[repos]]
id = "dravik-pellow-skills"
owner = "Dravik"
repo = "pellow-skills"
branch = "main"
clone_url = "https://github.com/Dravik/pellow-skills"
weight = 40
enabled = false

[[repos]]
id = "ostrel-myclaude"
owner = "ostrel"
repo = "myclaude"
branch = "master"
clone_url = "https://github.com/ostrel/myclaude"
weight = 20
enabled = false
)";

// Loading is what creates the files here: nothing is saved first, yet both loads leave their
// defaults on disk.
TEST_F(StoreFilesTest, FreshStoreWritesTheBuiltInsAndTheTwoSettingsLines) {
    auto p = paths();
    auto settings = load_store_settings(p);
    ASSERT_TRUE(settings) << settings.error().chain();
    EXPECT_EQ(*settings, StoreSettings{});
    EXPECT_EQ(file_text(p.settings_file), "editor_command = \"\"\ngithub_proxy_prefix = \"\"\n");
    // The settings load has to leave these folders in place as well, since no other store call has
    // run yet.
    EXPECT_TRUE(stdfs::is_directory(p.skills_dir));
    EXPECT_TRUE(stdfs::is_directory(p.cache_dir));

    auto repos = load_repos(p);
    ASSERT_TRUE(repos) << repos.error().chain();
    EXPECT_EQ(*repos, default_repos());
    EXPECT_EQ(file_text(p.repos_file), fresh_repos_toml);
    // The metadata files stay absent: loading settings and repositories must not create empty
    // ones.
    EXPECT_FALSE(stdfs::exists(p.staged_file));
    EXPECT_FALSE(stdfs::exists(p.mounted_file));
}

// Pins the key order and spacing of the JSON, since the comparisons are on whole strings.
TEST(StoreRecords, CompactAnswersAndTheirReaders) {
    EXPECT_EQ(store_settings_json(StoreSettings{}), R"({"editor_command":"","github_proxy_prefix":""})");

    // A bare number is neither an object nor an array, and the error has to name the record type
    // that was expected.
    auto wrong = core::record::read_json<StoreSettings>("5");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("struct StoreSettings"), std::string::npos) << wrong.error().message;
    // An array fills the fields by position. One element sets editor_command, and the field left
    // over takes its default, the empty string.
    auto positional = core::record::read_json<StoreSettings>(R"(["code -n"])");
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(positional->editor_command, "code -n");
    EXPECT_EQ(positional->github_proxy_prefix, "");
    // In the keyed form editor_command is required, so giving only the proxy prefix fails even
    // though the reverse reads.
    EXPECT_FALSE(core::record::read_json<StoreSettings>(R"({"github_proxy_prefix":"x"})"));

    // The unset description is written as null and keeps its key, unlike an unset optional in the
    // TOML form, which is left out.
    CatalogSkill skill{"r1__a", "A", std::nullopt, "r1", "o/r", "a", true, false, false, false};
    EXPECT_EQ(skill_record_json(skill),
              R"({"id":"r1__a","name":"A","description":null,"repo_id":"r1","repo_label":"o/r","relative_path":"a",)"
              R"("staged":true,"mounted":false,"mounted_claude":false,"mounted_codex":false})");

    GitInstallResult result{"o/r", "main", {"A", "B"}, {"git__o-r__a", "git__o-r__b"}, "n"};
    EXPECT_EQ(skill_install_result_json(result),
              R"({"source":"o/r","branch":"main","installed":["A","B"],"skill_ids":["git__o-r__a","git__o-r__b"],"note":"n"})");

    EnsurePreferredResult ensured{true, false, "m"};
    EXPECT_EQ(core::record::write_json(ensured), R"({"warmed":true,"skipped":false,"message":"m"})");
    ParsedRepoUrl parsed{"https://h/o/r", "h", "o", "r", false, "o/r"};
    EXPECT_EQ(core::record::write_json(parsed),
              R"({"clone_url":"https://h/o/r","host":"h","owner":"o","repo":"r","is_github":false,"label":"o/r"})");
}

TEST(StoreRecords, RepoStoreReaderRules) {
    struct Case {
        const char* toml;
        bool reads;
    };
    // Each row changes one thing about a small repository table. A negative weight reads, but
    // 3000000000 is above 2147483647, the largest signed 32-bit value, and must be refused rather
    // than wrapped to another number.
    const Case cases[] = {
        {"repos = []\n", true},
        {"", false},  // no `repos`
        {"[[repos]]\nid = \"a\"\nbranch = \"main\"\nenabled = true\n", true},  // owner, repo, clone_url default
        {"[[repos]]\nid = \"a\"\nenabled = true\n", false},                       // no branch
        {"[[repos]]\nid = \"a\"\nbranch = \"main\"\n", false},                    // no enabled
        {"[[repos]]\nid = \"a\"\nbranch = \"m\"\nenabled = true\nweight = -5\n", true},
        {"[[repos]]\nid = \"a\"\nbranch = \"m\"\nenabled = true\nweight = 3000000000\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_repo_store(c.toml).has_value(), c.reads) << c.toml;

    // Uses the row that leaves out owner, repo, clone_url and weight. The index depends on the
    // table's order, so a row added above it has to move this number too.
    auto one = parse_repo_store(cases[2].toml);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->repos[0].owner, "");
    EXPECT_EQ(one->repos[0].weight, 0);
    EXPECT_FALSE(one->repos[0].last_error);
    // Writing the record back spells out the defaults that the input left out. last_error is the
    // exception: it is unset and TOML has no null, so its key is missing.
    EXPECT_EQ(core::record::write_toml(*one),
              "[[repos]]\nid = \"a\"\nowner = \"\"\nrepo = \"\"\nbranch = \"main\"\nclone_url = \"\"\nweight = 0\n"
              "enabled = true\n");
}

// Milliseconds are cut down to whole seconds, not rounded: 1700000000999 gives 1700000000,
// although it is one millisecond short of the next second.
TEST(StoreRecords, UnixSecondsOnTheInjectedClock) {
    core::time::ManualClock clock(core::time::from_ms(1'700'000'000'999));
    EXPECT_EQ(unix_seconds_string(clock), "1700000000");
    // Five seconds before the epoch gives "0" instead of "-5", so the stored text has no minus
    // sign.
    clock.set(core::time::from_ms(-5'000));
    EXPECT_EQ(unix_seconds_string(clock), "0");
    clock.set(core::time::from_ms(0));
    EXPECT_EQ(unix_seconds_string(clock), "0");
}

TEST_F(StoreFilesTest, SettingsFallbacks) {
    auto p = paths();
    write_file(p.settings_file, "editor_command = \"vim\"\n");
    auto only_editor = load_store_settings(p);
    ASSERT_TRUE(only_editor);
    // A missing proxy prefix is no failure: it becomes the empty string and the editor command is
    // kept.
    EXPECT_EQ(*only_editor, (StoreSettings{"vim", ""}));

    // Created after the first load, so the count below concerns the load that falls back.
    core::log::CaptureSink logs;
    // Valid TOML, but without the required editor_command. The whole file is then given up: the
    // prefix it does hold is not carried into the defaults.
    const std::string foreign = "github_proxy_prefix = \"https://p\"\n";
    write_file(p.settings_file, foreign);
    auto defaults = load_store_settings(p);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, StoreSettings{});
    // The failed load must leave the user's text as it was. Writing the defaults here would lose
    // it before a save could set it aside.
    EXPECT_EQ(file_text(p.settings_file), foreign);
    EXPECT_EQ(logs.find(core::log::Level::Warn, "store file does not read; using the fallback").size(), 1u);

    // The next save keeps the file that did not read.
    ASSERT_TRUE(save_store_settings(p, {"code", "https://mirror.example"}));
    EXPECT_EQ(file_text(p.settings_file), "editor_command = \"code\"\ngithub_proxy_prefix = \"https://mirror.example\"\n");
    EXPECT_EQ(corrupt_copies(p.root, "settings.toml"), std::vector<std::string>{foreign});
}

TEST_F(StoreFilesTest, SavingSettingsChecksTheProxyPrefix) {
    auto p = paths();
    // Puts known text on disk, so that the check after the loop can show that refused saves wrote
    // nothing.
    ASSERT_TRUE(save_store_settings(p, {"", ""}));
    // The third prefix has an accepted scheme but a space inside it, and is refused with the same
    // message as those with a wrong scheme or none.
    for (const char* prefix : {"-c x", "ftp://h", "https://a b", "mirror.example"}) {
        auto saved = save_store_settings(p, {"", prefix});
        ASSERT_FALSE(saved) << prefix;
        EXPECT_EQ(saved.error().message, "GitHub 代理前缀必须以 http:// 或 https:// 开头");
    }
    EXPECT_EQ(file_text(p.settings_file), "editor_command = \"\"\ngithub_proxy_prefix = \"\"\n");
    // Blanks around the address are tolerated, in contrast to the one inside it above. Only
    // acceptance is checked, not the stored form.
    EXPECT_TRUE(save_store_settings(p, {"", "  http://127.0.0.1:7890/ "}));
}

TEST_F(StoreFilesTest, StagedFileThatDoesNotReadIsEmptyAndKeptAsideByTheNextSave) {
    auto p = paths();
    // Four ways to be unreadable: a wrong top-level type, no `skills` key, no JSON at all, and an
    // entry lacking required fields. The last shows that one bad entry makes the whole file fall
    // back.
    for (const std::string bad : {"[]", "{}", "not json", R"({"skills":{"a":{"name":"x"}}})"}) {
        SCOPED_TRACE(bad);
        // Clears the copies set aside by the round before; otherwise the single-copy check would
        // fail from the second round on.
        stdfs::remove_all(p.root);
        write_file(p.staged_file, bad);
        // A new sink for each round keeps both warning counts at one.
        core::log::CaptureSink logs;
        auto staged = load_staged(p);
        ASSERT_TRUE(staged) << staged.error().chain();
        EXPECT_TRUE(staged->skills.empty());
        EXPECT_EQ(logs.find(core::log::Level::Warn, "store file does not read; using the fallback").size(), 1u);
        // Loading reports the problem but changes nothing on disk; the move happens in
        // save_staged() below.
        EXPECT_EQ(file_text(p.staged_file), bad);

        StagedMeta meta;
        meta.skills["r1__a"] = {"A", "r1", "a", "1700000000"};
        ASSERT_TRUE(save_staged(p, meta));
        EXPECT_EQ(file_text(p.staged_file), R"({
  "skills": {
    "r1__a": {
      "name": "A",
      "repo_id": "r1",
      "relative_path": "a",
      "installed_at": "1700000000"
    }
  }
})");
        EXPECT_EQ(corrupt_copies(p.root, "staged.json"), std::vector<std::string>{bad});
        EXPECT_EQ(logs.find(core::log::Level::Warn, "unreadable store file kept aside").size(), 1u);
        // The new file has to read back equal, which shows that the bad one no longer affects
        // later loads.
        auto back = load_staged(p);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, meta);
    }
}

// Bytes that are not UTF-8 are an error for the caller, not a fallback to an empty record as with
// malformed JSON. 0xff cannot occur in UTF-8 text.
TEST_F(StoreFilesTest, StagedBytesThatAreNotUtf8FailTheLoad) {
    auto p = paths();
    write_file(p.staged_file, "{\"skills\":{\"\xff\":1}}");
    auto staged = load_staged(p);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, "stream did not contain valid UTF-8");
}

TEST_F(StoreFilesTest, MountedRecordsWriteEveryKey) {
    auto p = paths();
    MountedMeta meta;
    // codex_folder, agents and custom_paths are left unset to show that they are still written, as
    // null and as empty objects.
    MountedSkillRecord rec;
    rec.claude_folder = "pdf";
    rec.folder_name = "pdf";
    rec.mounted_at = "1700000000";
    meta.skills["r1__pdf"] = rec;
    ASSERT_TRUE(save_mounted(p, meta));
    EXPECT_EQ(file_text(p.mounted_file), R"({
  "skills": {
    "r1__pdf": {
      "claude_folder": "pdf",
      "codex_folder": null,
      "folder_name": "pdf",
      "mounted_at": "1700000000",
      "agents": {},
      "custom_paths": {}
    }
  }
})");
    auto back = load_mounted(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, meta);

    // An entry with only folder_name reads, and the other fields come back unset or empty. This
    // reader is more lenient than the staged one, where an entry with only a name makes the file
    // unreadable.
    write_file(p.mounted_file, R"({"skills":{"x":{"folder_name":"old"}}})");
    auto old = load_mounted(p);
    ASSERT_TRUE(old);
    const auto& r = old->skills.at("x");
    EXPECT_EQ(r.folder_name, "old");
    EXPECT_FALSE(r.claude_folder);
    EXPECT_FALSE(r.codex_folder);
    EXPECT_FALSE(r.mounted_at);
    EXPECT_TRUE(r.agents.empty());
    EXPECT_TRUE(r.custom_paths.empty());

    // A configuration folder that does not exist counts as nothing mounted, not as an error.
    auto missing = load_mounted(store_paths(home() / "nowhere"));
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->skills.empty());
}

}  // namespace
}  // namespace vorn::store
