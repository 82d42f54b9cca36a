// The versioned store files: fallback reads, the exact written form, and replaces that never
// lose the file.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/fs/atomic.hpp"
#include "core/log/capture.hpp"
#include "routing/stores/store_file.hpp"
#include "store_test_support.hpp"

namespace vorn::routing {
namespace {

// Exercises the versioned store reader and writer on real files, using two small record types
// declared here. Most tests plant bytes at the target path, call load or save, then compare the
// reported source, the warning, the bytes on disk and the folder listing, so a leftover temporary
// or copy shows up as a failure. Tests that inject a failing step set a hook, call save or the
// replace function once, and clear the hook before asserting. The last tests run saves against a
// reader and against each other to show that no torn or absent file is seen.
struct Item {
    std::string name;
    std::uint64_t count = 0;
    bool operator==(const Item&) const = default;
};
// The save helper passes just the items, so a version read from disk is not carried into the next
// write: a file holding 7 is written back with 1.
struct ItemsFile {
    std::uint32_t version = 1;
    std::vector<Item> pools;
};

}  // namespace
}  // namespace vorn::routing

// The namespaces are closed above because this specialisation is written with its full name from
// global scope. Item sits in an unnamed namespace but can still be named through vorn::routing
// within this source file. The schema must come before the first load or save that uses the type.
template <>
struct vorn::core::record::Schema<vorn::routing::Item> {
    static constexpr std::string_view name = "Item";
    // Only count has a default: {"name": "a"} loads with count 0, while {"count": 1} makes the
    // whole document invalid. The order of the fields also matters, since ["b", 2] is read by
    // position and the written form lists name before count.
    static constexpr auto fields = std::tuple{field("name", &vorn::routing::Item::name),
                                              field("count", &vorn::routing::Item::count).defaulted()};
};
template <>
struct vorn::core::record::Schema<vorn::routing::ItemsFile> {
    static constexpr std::string_view name = "ItemsFile";
    // Both fields are defaulted, so {} is a valid, empty document and not a reason to fall back.
    // By position, the array form is version first, then pools.
    static constexpr auto fields = std::tuple{field("version", &vorn::routing::ItemsFile::version).defaulted(),
                                              field("pools", &vorn::routing::ItemsFile::pools).defaulted()};
};

namespace vorn::routing {
namespace {

namespace fs = std::filesystem;
// The file name in target() and the message texts asserted below belong to this store, so pointing
// the fixture at another one means changing them as well.
constexpr const StoreTexts& store = api_key_pool_store;

class StoreFile : public testing::ScratchFolder {
protected:
    fs::path target() const { return folder / "api-key-pools.json"; }
    // The fallback is an empty table, which looks the same as a real file with no pools. Tests
    // therefore check source to tell the two apart.
    StoreLoad<ItemsFile> load() const { return load_store_document<ItemsFile>(folder, store, ItemsFile{}); }
    Status save(std::vector<Item> items) const { return write_store_document<ItemsFile>(folder, store, items); }
};

TEST_F(StoreFile, MissingFileGivesFallbackSilently) {
    auto l = load();
    EXPECT_EQ(l.source, StoreSource::Missing);
    EXPECT_FALSE(l.warning);
    EXPECT_TRUE(l.document.pools.empty());
    // SetUp merely computes the path, so the folder is absent here and a load must not create it
    // as a side effect.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(StoreFile, BadContentGivesFallbackWithInvalidWarning) {
    // In order: no bytes, blanks alone, two documents in one file, a positional array with three
    // entries for a two-field type, and an item lacking its required name. The last two are
    // well-formed JSON that fails the schema, yet they get the same source and message as broken
    // syntax.
    for (std::string text : {"", "  \n \n", "{} {}", "[1, [], 3]", R"({"pools": [{"count": 1}]})"}) {
        put(target(), text);
        auto l = load();
        EXPECT_EQ(l.source, StoreSource::Invalid) << text;
        ASSERT_TRUE(l.warning) << text;
        EXPECT_EQ(l.warning->message, "API Key 池不是合法 JSON，按空表处理");
        EXPECT_EQ(l.warning->target, "vorn_lib::api_key_pool");
        EXPECT_EQ(l.warning->path, target().string());
        EXPECT_FALSE(l.warning->error.empty());
        EXPECT_TRUE(l.document.pools.empty());
        EXPECT_EQ(slurp(target()), text) << "reading never rewrites";
    }
}

TEST_F(StoreFile, WarningsAreLoggedOnceWithErrorAndPath) {
    // The sink has to exist before the load whose events it should catch.
    core::log::CaptureSink sink;
    put(target(), "");
    load();
    auto events = sink.find(core::log::Level::Warn, "API Key 池不是合法 JSON，按空表处理");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vorn_lib::api_key_pool");
    ASSERT_NE(events[0].field("error"), nullptr);
    EXPECT_EQ(std::get<std::string>(*events[0].field("path")), target().string());

    // Without this, the warning from the first load would still be held and the emptiness check
    // below would fail.
    sink.clear();
    fs::remove(target());
    load();
    EXPECT_TRUE(sink.events().empty()) << "a missing file is silent";
}

TEST_F(StoreFile, KeysInBrokenFilesStayOutOfTheLog) {
    // A string where a number is expected makes the parser quote the offending value in its error,
    // which is how a key could reach the log.
    put(target(), R"({"pools": [{"name": "n", "count": "sk-live-0123456789abcdef"}]})");
    auto l = load();
    ASSERT_TRUE(l.warning);
    EXPECT_EQ(l.warning->error.find("sk-live-0123456789abcdef"), std::string::npos) << l.warning->error;
    // The masked form keeps the first and last four characters, so the error still helps to find
    // the entry.
    EXPECT_NE(l.warning->error.find("sk-l****cdef"), std::string::npos) << l.warning->error;
    // The escaped quote must not end the quoted text. The backslash and the quote each count as a
    // character, so the four kept at the front are a, \, " and b, and the four at the end are
    // ghij.
    EXPECT_EQ(mask_quoted_texts(R"(invalid type: string "a\"bcdefghij", expected u64)"),
              R"(invalid type: string "a\"b****ghij", expected u64)");
}

// Tolerated input: an unknown key and a version other than 1, an empty list, the positional form
// mixed with the keyed one, and blanks around the document.
TEST_F(StoreFile, ValidVariantsLoad) {
    struct Case {
        std::string text;
        std::size_t pools;
    } cases[] = {
        {R"({"version": 7, "pools": [{"name": "a"}], "other": {"x": 1}})", 1},
        {R"({"pools": []})", 0},
        {R"([1, [{"name": "a"}, ["b", 2]]])", 2},
        {" {}\n", 0},
    };
    for (const auto& c : cases) {
        put(target(), c.text);
        auto l = load();
        EXPECT_EQ(l.source, StoreSource::File) << c.text;
        EXPECT_FALSE(l.warning);
        EXPECT_EQ(l.document.pools.size(), c.pools) << c.text;
    }
}

TEST_F(StoreFile, InvalidUtf8IsUnreadable) {
    // The byte 0xff cannot occur in UTF-8, while the JSON around it is well formed. The encoding
    // failure is reported as Unreadable with its own message, not as Invalid.
    put(target(), "{\"pools\": [{\"name\": \"\xff\"}]}");
    auto l = load();
    EXPECT_EQ(l.source, StoreSource::Unreadable);
    ASSERT_TRUE(l.warning);
    EXPECT_EQ(l.warning->message, "读取 API Key 池失败，按空表处理");
}

TEST_F(StoreFile, FolderAtTargetIsRefusedAndKept) {
    // Creating a child makes the target itself a non-empty directory, so the check after the save
    // can prove that its content survived.
    fs::create_directories(target() / "inside");
    auto l = load();
    EXPECT_EQ(l.source, StoreSource::Unreadable);
    ASSERT_TRUE(l.warning);
    EXPECT_EQ(l.warning->message, "读取 API Key 池失败，按空表处理");

    auto s = save({{"a", 1}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "目标路径是目录，拒绝替换 " + target().string());
    EXPECT_TRUE(fs::is_directory(target() / "inside"));
    // The refusal must also leave no temporary file and no set-aside copy next to the directory.
    EXPECT_EQ(names(), std::vector<std::string>{"api-key-pools.json"});
}

TEST_F(StoreFile, FirstSaveWritesExactBytesOwnerOnlyAndLeavesNothingElse) {
    ASSERT_TRUE(save({{"a", 1}, {"b", 0}}));
    // Two-space indentation, fields in schema order, defaulted values written out (count 0 for b),
    // and no newline after the last brace.
    EXPECT_EQ(slurp(target()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"pools\": [\n"
              "    {\n"
              "      \"name\": \"a\",\n"
              "      \"count\": 1\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"b\",\n"
              "      \"count\": 0\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(names(), std::vector<std::string>{"api-key-pools.json"});
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    // The mask drops the file type bits. With no earlier file to take a mode from, the result is
    // read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto l = load();
    EXPECT_EQ(l.source, StoreSource::File);
    EXPECT_EQ(l.document.pools, (std::vector<Item>{{"a", 1}, {"b", 0}}));
}

TEST_F(StoreFile, ResaveKeepsModeAndWritesVersionOne) {
    // Version 7 and mode 0640 both differ from what a first save produces (1 and 0600), so the
    // test can tell which of them is carried over: the mode is, the version is not.
    put(target(), R"({"version": 7, "pools": []})");
    ::chmod(target().c_str(), 0640);
    ASSERT_TRUE(save({}));
    EXPECT_EQ(slurp(target()), "{\n  \"version\": 1,\n  \"pools\": []\n}");
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"api-key-pools.json"});
}

TEST_F(StoreFile, UnreadableFileIsKeptAsideBeforeTheNextSave) {
    put(target(), "");
    ASSERT_EQ(load().source, StoreSource::Invalid);
    // The content changes between the load and the save. The copy must hold these bytes, which
    // shows that save looks at the file as it is then and does not rely on what the load saw.
    put(target(), "{\"pools\": [oops");
    ASSERT_TRUE(save({{"a", 1}}));
    auto all = names();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "api-key-pools.json");
    // The rest of the name varies, so just the prefix is compared. Sorting puts the target first
    // because its name is a prefix of the copy's.
    ASSERT_TRUE(all[1].starts_with("api-key-pools.json.corrupt-")) << all[1];
    EXPECT_EQ(slurp(folder / all[1]), "{\"pools\": [oops");
    EXPECT_EQ(load().document.pools.size(), 1u);

    // A readable file is replaced without a copy.
    ASSERT_TRUE(save({}));
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(StoreFile, FailedRenameKeepsOldContent) {
    ASSERT_TRUE(save({{"old", 1}}));
    const std::string before = slurp(target());
    core::fs::test_hooks::fail_at(core::fs::test_hooks::Step::Rename);
    auto s = save({{"new", 2}});
    // Cleared before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // keep the hook set.
    core::fs::test_hooks::fail_at(std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "无法替换 " + target().string());
    EXPECT_FALSE(s.error().causes.empty());
    EXPECT_EQ(slurp(target()), before);
    EXPECT_EQ(names(), std::vector<std::string>{"api-key-pools.json"});
}

TEST_F(StoreFile, FailedTempWriteKeepsOldContent) {
    ASSERT_TRUE(save({{"old", 1}}));
    const std::string before = slurp(target());
    // This failure comes before the rename step, so the target is untouched and the partly made
    // temporary file must be gone as well.
    core::fs::test_hooks::fail_at(core::fs::test_hooks::Step::WriteTemp);
    auto s = save({{"new", 2}});
    core::fs::test_hooks::fail_at(std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("无法写入临时文件 " + target().string() + ".vorn-tmp."))
        << s.error().message;
    EXPECT_EQ(slurp(target()), before);
    EXPECT_EQ(names(), std::vector<std::string>{"api-key-pools.json"});
}

TEST_F(StoreFile, MissingFileLoadsNewestBackup) {
    fs::create_directories(folder);
    // Backups held by live processes (a save under way elsewhere), and a newer one left by a
    // killed save, which is never read back.
    const std::string older = "api-key-pools.json.vorn-1.backup";
    const std::string newer = "api-key-pools.json.vorn-" + std::to_string(::getppid()) + ".backup";
    // A number this close to the largest 32-bit signed value stands for no running process, unlike
    // process 1 and the parent of this test.
    const std::string stale = "api-key-pools.json.vorn-2147480000.backup";
    put(folder / older, R"({"pools": [{"name": "older"}]})");
    put(folder / newer, R"({"pools": [{"name": "newer"}]})");
    put(folder / stale, R"({"pools": [{"name": "stale"}]})");
    // Measured from newer, older is one hour earlier and stale is one hour later (minus one plus
    // two). Choosing by time alone would pick stale, so the answer "newer" needs both the process
    // check and the time order.
    auto old_time = fs::last_write_time(folder / newer) - std::chrono::hours(1);
    fs::last_write_time(folder / older, old_time);
    fs::last_write_time(folder / stale, old_time + std::chrono::hours(2));
    auto l = load();
    EXPECT_EQ(l.source, StoreSource::Backup);
    ASSERT_EQ(l.document.pools.size(), 1u);
    EXPECT_EQ(l.document.pools[0].name, "newer");
    EXPECT_TRUE(l.warning);
}

TEST_F(StoreFile, StaleTempFilesAreRemovedOnSave) {
    fs::create_directories(folder);
    put(folder / "api-key-pools.json.vorn-tmp", "x");
    put(folder / "api-key-pools.json.vorn-tmp.999999999.0", "x");  // no such process
    // The parent process is still running, so this file may belong to a save under way and must
    // survive the sweep.
    const std::string live = "api-key-pools.json.vorn-tmp." + std::to_string(::getppid()) + ".3";
    put(folder / live, "x");
    ASSERT_TRUE(save({}));
    EXPECT_EQ(names(), (std::vector<std::string>{"api-key-pools.json", live}));
}

TEST_F(StoreFile, FileNameThatIsNotTextUsesFallbackBase) {
    fs::create_directories(folder);
    const fs::path odd = folder / "\xff.json";
    // The forced failure yields a message containing the path. The byte that is not UTF-8 appears
    // there as the replacement character, while the later successful call keeps the real name on
    // disk.
    core::fs::test_hooks::fail_at(core::fs::test_hooks::Step::Rename);
    auto s = safe_replace_file(odd, "x", "api-key-pools");
    core::fs::test_hooks::fail_at(std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "无法替换 " + folder.string() + "/\xEF\xBF\xBD.json");
    ASSERT_TRUE(safe_replace_file(odd, "x", "api-key-pools"));
    EXPECT_EQ(slurp(odd), "x");
}

TEST_F(StoreFile, ReaderDuringSavesNeverSeesMissingFile) {
    // The file must exist before the reader starts, or its first load could rightly report
    // Missing.
    ASSERT_TRUE(save({{"seed", 0}}));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, bad{0};
    std::thread reader([&] {
        while (!done) {
            auto l = load();
            if (l.source == StoreSource::Missing || l.source == StoreSource::Backup) ++missing;
            // This also counts the Missing and Backup cases above, so a bad total with missing at
            // 0 would point to invalid or unreadable content.
            if (l.source != StoreSource::File) ++bad;
        }
    });
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(save({{"n", static_cast<std::uint64_t>(i)}}));
    done = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(StoreFile, ConcurrentSavesEndWithOneCompleteFile) {
    // The two lists differ in length and content, so a file mixed from both would equal neither.
    std::vector<Item> a(200, Item{"a", 1}), b(300, Item{"b", 2});
    std::thread t1([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(save(a));
    });
    std::thread t2([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(save(b));
    });
    t1.join();
    t2.join();
    auto l = load();
    ASSERT_EQ(l.source, StoreSource::File);
    EXPECT_TRUE(l.document.pools == a || l.document.pools == b);
    EXPECT_EQ(names(), std::vector<std::string>{"api-key-pools.json"});
}

TEST_F(StoreFile, NewRecordIdsAreDistinctV4Uuids) {
    auto a = new_record_id(), b = new_record_id();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // Eight digits, a hyphen, four digits and another hyphen come first, so index 14 holds the
    // version digit.
    EXPECT_EQ(a[14], '4');
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

}  // namespace
}  // namespace vorn::routing
