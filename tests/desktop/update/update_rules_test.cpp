// The updater's pure rules: versions, digests, names, the asset choice, the route list and
// its preference, the channel file, the progress texts and the records.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/fs/files.hpp"
#include "core/record/record.hpp"
#include "core/text/text.hpp"
#include "desktop/update/channel.hpp"
#include "desktop/update/package.hpp"
#include "desktop/update/settings.hpp"
#include "desktop/update/update.hpp"
#include "support/temp_home.hpp"

namespace vorn::desktop::update {
namespace {

using routing::GhAsset;

// The table depends on the program's own current_version: 1.2.5 must rank above it and 1.2.4 must
// not. Its rows therefore hold only while current_version ranks at or above 1.2.4 and below 1.2.5,
// and have to be revised when the program's version moves on.
TEST(UpdateRules, Versions) {
    struct Row {
        const char* tag;
        const char* latest;
        bool newer;
    };
    // Outer blanks and every leading small v are cut, so " vv1.2.3 " becomes "1.2.3". A capital V
    // stays in the text, yet V2.0.0 still ranks as 2.0.0. A tag that does not begin with a number,
    // such as release-5, is kept as it is and never ranks as newer.
    const Row rows[] = {
        {"v1.2.5", "1.2.5", true},       {"1.2.4", "1.2.4", false},        {"V2.0.0", "V2.0.0", true},
        {"1.3.0-beta.1", "1.3.0-beta.1", true}, {"release-5", "release-5", false}, {" vv1.2.3 ", "1.2.3", false},
        {"2", "2", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(latest_version_of(r.tag), r.latest) << r.tag;
        EXPECT_EQ(version_is_newer(latest_version_of(r.tag), current_version), r.newer) << r.tag;
    }
    EXPECT_EQ(parse_version_triple("V2.0.0"), (VersionTriple{2, 0, 0}));
    EXPECT_EQ(parse_version_triple("1.3.0-beta.1"), (VersionTriple{1, 3, 0}));
    // Only one leading v is skipped here, so the first part is not a plain number and counts as 0.
    // The second part is still read, and the absent third part is 0.
    EXPECT_EQ(parse_version_triple("Vv1.2"), (VersionTriple{0, 2, 0}));
    EXPECT_EQ(parse_version_triple("1.2.3.4"), (VersionTriple{1, 2, 3}));
    // A part too large for its number type also counts as 0 and does not stop the parse: the 1
    // after the dot still arrives.
    EXPECT_EQ(parse_version_triple("99999999999999999999.1"), (VersionTriple{0, 1, 0}));
    EXPECT_EQ(parse_version_triple(""), (VersionTriple{0, 0, 0}));
    // Parts are compared as numbers. Compared as text, "1.10.0" would sort before "1.9.9" and the
    // update would be missed.
    EXPECT_TRUE(version_is_newer("1.10.0", "1.9.9"));
    EXPECT_FALSE(version_is_newer("1.9.9", "1.10.0"));
}

// A digest is accepted in two forms. After the sha256: prefix even six hex digits pass, while a
// bare digest needs exactly 64 of them, so 63 letters, or 64 with a g among them, give nothing.
// Accepted digests come back trimmed and in small letters, ready for a plain comparison.
TEST(UpdateRules, Digests) {
    const std::string upper(64, 'A');
    struct Row {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    const Row rows[] = {
        {"sha256:ABCDEF", "abcdef"},
        {upper, std::string(64, 'a')},
        {"  " + upper + " ", std::string(64, 'a')},
        {std::string(63, 'a'), std::nullopt},
        {"md5:" + std::string(32, 'a'), std::nullopt},
        {std::string(64, 'g'), std::nullopt},
        {"abc", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(normalize_asset_digest(r.in), r.out) << r.in.value_or("(none)");
}

// The second argument is the label that opens the error message, so one rule serves file names and
// version numbers alike. A passing component comes back with its outer blanks cut.
TEST(UpdateRules, ComponentNames) {
    for (const char* ok : {"update.bin", "App_1.2.3.tar.gz", "1.2.5", "a+b-c"}) {
        auto r = validate_update_component(ok, "更新包文件名");
        ASSERT_TRUE(r) << ok;
        EXPECT_EQ(*r, ok);
    }
    EXPECT_EQ(validate_update_component("  x.zip ", "更新包文件名").value(), "x.zip");
    const std::string long_name(129, 'a');
    // These names become parts of paths, so separators, a leading or trailing dot, two dots in a
    // row, inner blanks, letters outside ASCII and 129 characters are all refused.
    for (const std::string& bad : {std::string("../a"), std::string(".hidden"), std::string("a..b"), std::string("a/b"),
                                   std::string("a b"), long_name, std::string(""), std::string("名字.zip"),
                                   std::string("x.")}) {
        auto r = validate_update_component(bad, "更新包文件名");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "更新包文件名不合法，已拒绝：\"" + bad + "\"");
    }
    // The refused text is quoted in the message, and a quote inside it is escaped, so the reader
    // can see where the name begins and ends.
    EXPECT_EQ(validate_update_component("a\"b", "版本号").error().message, "版本号不合法，已拒绝：\"a\\\"b\"");
}

TEST(UpdateRules, AssetChoice) {
    // The assets carry no digest, which shows that the choice goes by name alone; an asset without
    // a digest can still be picked.
    auto asset = [](const char* name) { return GhAsset{name, std::string("https://h/") + name, std::nullopt}; };
    const std::string tar = std::string("vorn-") + std::string(platform()) + ".tar.gz";
    const std::string zip = std::string("vorn-") + std::string(platform()) + ".zip";
    // The tar.gz stands last and still wins over the zip, so the kind of archive decides and not
    // the place in the list. The windows-x64 entry comes first and must be passed over as another
    // platform's.
    auto chosen = pick_update_asset({asset("vorn-windows-x64.zip"), asset("App_Setup_1.3.0.EXE"), asset(zip.c_str()),
                                     asset(tar.c_str())});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, tar);
    chosen = pick_update_asset({asset("vorn-windows-x64.zip"), asset(zip.c_str())});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, zip);
    EXPECT_FALSE(pick_update_asset({asset("App_Setup_1.3.0.EXE")}));
    // The right platform in the name is not enough: the ending must also be one of the archive
    // kinds.
    EXPECT_FALSE(pick_update_asset({asset((std::string("vorn-") + std::string(platform()) + ".exe").c_str())}));
    EXPECT_FALSE(pick_update_asset({}));
    // Names are matched without regard to case, but the chosen asset keeps the spelling it was
    // listed with.
    const std::string capitals = "VORN-" + core::text::ascii_upper(platform()) + ".TAR.GZ";
    chosen = pick_update_asset({asset(capitals.c_str())});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, capitals);
}

// Flattens each route to "kind=prefix", so that one comparison checks kinds, prefixes and order
// together.
std::vector<std::string> kinds(const std::vector<RouteCandidate>& routes) {
    std::vector<std::string> out;
    for (const auto& r : routes) out.push_back(r.kind + "=" + r.prefix);
    return out;
}

// The arguments are the user's prefix, the last one that worked, the fetched mirrors and the
// built-in proxies. The resulting order is last, direct, user, mirror, builtin, and a prefix found
// twice stays only at its first place.
TEST(UpdateRules, Routes) {
    const std::vector<std::string> builtins{"https://b1", "https://b2", "https://b3"};
    using V = std::vector<std::string>;
    EXPECT_EQ(kinds(route_candidates("", "", {}, builtins)),
              (V{"direct=", "builtin=https://b1", "builtin=https://b2", "builtin=https://b3"}));
    EXPECT_EQ(kinds(route_candidates("", "https://b2/", {}, builtins)),
              (V{"last=https://b2", "direct=", "builtin=https://b1", "builtin=https://b3"}));
    EXPECT_EQ(kinds(route_candidates(" https://u// ", "https://u", {}, builtins)),
              (V{"last=https://u", "direct=", "builtin=https://b1", "builtin=https://b2", "builtin=https://b3"}));
    EXPECT_EQ(kinds(route_candidates("https://u//", "", {"https://b3", "  ", "https://m/ ", "https://u"}, builtins)),
              (V{"direct=", "user=https://u", "mirror=https://b3", "mirror=https://m", "builtin=https://b1",
                 "builtin=https://b2"}));
    EXPECT_EQ(kinds(route_candidates("/", "", {}, {})), (V{"direct="})) << "a prefix of only slashes is the direct route";

    // A preferred prefix moves its route to the front; the rest keep their order.
    auto routes = route_candidates("", "", {"x"}, builtins);
    // The wanted prefix is trimmed like those in the list: "  x// " finds the route with prefix x.
    EXPECT_TRUE(prefer_route(routes, "  x// "));
    EXPECT_EQ(kinds(routes), (V{"mirror=x", "direct=", "builtin=https://b1", "builtin=https://b2", "builtin=https://b3"}));
    // A prefix the list does not hold changes nothing.
    routes = route_candidates("", "", {}, builtins);
    EXPECT_FALSE(prefer_route(routes, "https://evil.example"));
    EXPECT_EQ(kinds(routes), kinds(route_candidates("", "", {}, builtins)));
    // A blank wish is not taken for the direct route, although that route has no prefix either.
    EXPECT_FALSE(prefer_route(routes, "   "));
}

// Neither "new" nor "folder" exists at first: loading must cope with that, and saving must create
// both levels.
TEST(UpdateRules, ChannelFile) {
    test::TempHome home;
    const auto folder = home.path() / "new" / "folder";
    EXPECT_EQ(load_channel_state(folder), "");
    ASSERT_TRUE(save_channel_state(folder, {"https://p"}));
    EXPECT_EQ(load_channel_state(folder), "https://p");
    ASSERT_TRUE(save_channel_state(folder, {""}));
    EXPECT_EQ(core::fs::read_file(folder / "update_channel.toml").value(), "last_prefix = \"\"\n");
    for (const char* junk : {"not toml = = =", "other = 1\n"}) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the load. One text is not TOML and the other lacks the key; neither may raise an
        // error.
        std::ofstream(folder / "update_channel.toml") << junk;
        EXPECT_EQ(load_channel_state(folder), "") << junk;
    }
}

TEST(UpdateRules, DownloadMessages) {
    EXPECT_EQ(download_message(0, std::nullopt), "已下载 0 KB");
    // Whole kilobytes are shown, rounded down: 4095 bytes are 3 KB.
    EXPECT_EQ(download_message(3 * 1024 + 1023, std::nullopt), "已下载 3 KB");
    // A total of 0 is treated like an unknown one, which avoids dividing by it.
    EXPECT_EQ(download_message(5, 0), "已下载 0 KB");
    EXPECT_EQ(download_message(1, 3), "下载中 33%");
    // Percentages are rounded to the nearest number: two of three is 66.7, shown as 67.
    EXPECT_EQ(download_message(2, 3), "下载中 67%");
    EXPECT_EQ(download_message(3, 3), "下载中 100%");
}

TEST(UpdateRules, Records) {
    using core::record::read_json;
    using core::record::write_json;
    auto release = read_json<routing::GhRelease>(R"({"tag_name":"v1","html_url":"u","extra":1})");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->body, "");
    EXPECT_TRUE(release->assets.empty());
    // A missing body takes its default, but an explicit null is refused, as is text after the
    // closing brace in the next check.
    EXPECT_FALSE(read_json<routing::GhRelease>(R"({"tag_name":"v1","html_url":"u","body":null})"));
    EXPECT_FALSE(read_json<routing::GhRelease>(R"({"tag_name":"v1","html_url":"u"} x)"));
    // A record may also come as an array in field order: ["c","d"] fills the name and then the
    // download address. The digest is optional, so null is accepted there.
    auto asset = read_json<routing::GhRelease>(
        R"({"tag_name":"v1","html_url":"u","assets":[{"name":"a","browser_download_url":"b","digest":null},["c","d"]]})");
    ASSERT_TRUE(asset) << asset.error().message;
    EXPECT_FALSE(asset->assets[0].digest);
    EXPECT_EQ(asset->assets[1].browser_download_url, "d");
    EXPECT_TRUE(read_json<routing::RemoteMirrors>("{}").value().mirrors.empty());
    // The whole text is compared because the page receives it: key order, an unknown total written
    // as null, and Chinese text left unescaped.
    EXPECT_EQ(write_json(routing::UpdateProgress{"download", 0, std::nullopt, "正在下载…"}),
              R"({"phase":"download","downloaded":0,"total":null,"message":"正在下载…"})");
    EXPECT_EQ(write_json(routing::UpdateApplyResult{"m", false, "direct"}),
              R"({"message":"m","will_exit":false,"channel_label":"direct"})");
}

TEST(UpdateRules, SettingsFromEnvironment) {
    const auto builtin = builtin_update_settings();
    EXPECT_EQ(builtin.builtin_proxies.size(), 3u);
    EXPECT_EQ(builtin.mirror_list_prefix, builtin.builtin_proxies.front());
    // The .invalid ending is reserved and never resolves, so the built-in settings cannot reach a
    // real host from a test.
    for (const auto& base : {builtin.api_base, builtin.web_base, builtin.raw_base, builtin.builtin_proxies[1]})
        EXPECT_TRUE(base.ends_with(".invalid")) << base;
    EXPECT_EQ(builtin.latest_release_url(), builtin.api_base + "/repos/vorn-app/vorn/releases/latest");

    ::setenv("VORN_UPDATE_API_BASE", " https://localhost:1/api/ ", 1);
    ::setenv("VORN_UPDATE_WEB_BASE", "", 1);
    ::setenv("VORN_UPDATE_PROXIES", "https://a/, ,https://b", 1);
    // The environment is shared by the whole process, so the variables are removed right after
    // this read; otherwise later tests would pick them up.
    const auto s = update_settings_from_env();
    ::unsetenv("VORN_UPDATE_API_BASE");
    ::unsetenv("VORN_UPDATE_WEB_BASE");
    ::unsetenv("VORN_UPDATE_PROXIES");
    EXPECT_EQ(s.latest_release_url(), "https://localhost:1/api/repos/vorn-app/vorn/releases/latest");
    EXPECT_EQ(s.release_page_url(), builtin.release_page_url());
    // The list is split at commas, blank entries are dropped and trailing slashes cut. Its first
    // entry also becomes the prefix for the mirror list.
    EXPECT_EQ(s.builtin_proxies, (std::vector<std::string>{"https://a", "https://b"}));
    EXPECT_EQ(s.mirror_list_prefix, "https://a");
}

}  // namespace
}  // namespace vorn::desktop::update
