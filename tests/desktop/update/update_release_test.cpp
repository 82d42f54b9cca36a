// The update check and the install against a local https release host and a second https
// host acting as download proxy (a throw-away CA trusted through SSL_CERT_FILE).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/crypto/crypto.hpp"
#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "core/record/record.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "desktop/open_recorder.hpp"
#include "desktop/test_archives.hpp"
#include "desktop/release_hosts.hpp"
#include "desktop/update/settings.hpp"
#include "desktop/update/update.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace vorn::desktop::update {
namespace {

namespace fs = std::filesystem;
using routing::UpdateInfo;
using routing::UpdateProgress;
using test::ArchiveEntry;
using test::FakeUpstream;
using test::ScriptedResponse;

// These are the paths as the release host sees them. The same request through the proxy arrives
// under proxied(path), so each host has to be scripted with its own form.
const std::string& listing_path = test::ReleaseHosts::listing_path;
const std::string& asset_name = test::ReleaseHosts::asset_name;
const std::string& asset_path = test::ReleaseHosts::asset_path;

// A test scripts answers on release_host and proxy_host, then runs check() or apply() against them
// through the TLS fronts. The outcome shows in the result, the progress events, the remembered
// route, the version folder and the opened folders. An install fetches the release listing again
// by itself, so install tests script the listing as well as the package.
class UpdateRelease : public test::TempHomeTest {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", hosts.ca_file().c_str(), 1);
        // Started after the variable is set, so a TLS client on the runtime finds the test CA in
        // the environment.
        rt.start();
    }
    void TearDown() override {
        // The runtime is stopped and joined before the variable goes away. The environment belongs
        // to the whole process, so a value left behind would reach later tests.
        rt.stop();
        rt.join();
        ::unsetenv("SSL_CERT_FILE");
    }

    // Builds a new environment on each call, so a test can alter its copy without affecting the
    // next run. It is const yet hands out a pointer to rt, which is why rt is mutable.
    UpdateEnvironment env() const {
        UpdateEnvironment e;
        e.runtime = &rt;
        e.config_dir = config_dir();
        e.settings.api_base = hosts.api_base();
        e.settings.web_base = hosts.release_front.origin();
        e.settings.raw_base = hosts.raw_base();
        // Only the first proxy is served by the test. The two on port 9 stand for routes that
        // cannot be reached, so a complete failure lists direct plus three "builtin" lines.
        e.settings.builtin_proxies = {proxy_front.origin(), "https://localhost:9/a", "https://localhost:9/b"};
        e.settings.mirror_list_prefix = proxy_front.origin();
        return e;
    }
    std::string release_url(const std::string& path) const { return hosts.release_url(path); }
    std::string proxied(const std::string& path) const { return hosts.proxied(path); }
    // The body argument is raw JSON, not text: the default carries its own quotes, "\"\"" means
    // empty notes and "null" means a JSON null. The digest, when included, is that of bytes.
    std::string listing(const std::string& bytes, bool with_digest = true, const std::string& tag = "v1.2.5",
                        const std::string& body = "\"notes\"") const {
        return hosts.listing(bytes, with_digest, tag, body);
    }

    // Blocks the test thread until the check has finished, so its result and the stored route can
    // be examined at once.
    core::Result<UpdateInfo> check() { return rt.block_on(check_app_update(env())); }
    // Events are cleared first so that each install is judged on its own progress. The sink writes
    // to this fixture while block_on() waits, and the tests read the list only after it returns.
    core::Result<routing::UpdateApplyResult> apply(UpdateInfo info, UpdateEnvironment e) {
        events.clear();
        ProgressSink sink = [this](const UpdateProgress& p) { events.push_back(p); };
        return rt.block_on(apply_app_update(std::move(e), std::move(info), std::move(sink)));
    }
    core::Result<routing::UpdateApplyResult> apply(UpdateInfo info) { return apply(std::move(info), env()); }

    // The page's info for the release of `bytes`, as a check through the direct route gives it.
    UpdateInfo info_for(const std::string& bytes) const {
        UpdateInfo info;
        info.current_version = "1.2.4";
        // The version has no leading v although the tag is v1.2.5. It also names the folder that
        // version_dir() points to.
        info.latest_version = "1.2.5";
        info.update_available = true;
        info.release_url = release_url("/vorn-app/vorn/releases/tag/v1.2.5");
        info.asset_name = asset_name;
        info.asset_url = release_url(asset_path);
        info.asset_sha256 = core::crypto::sha256_hex(bytes);
        info.channel_label = "direct";
        info.platform = std::string(platform());
        return info;
    }

    static std::size_t downloads(const FakeUpstream& host) { return test::ReleaseHosts::downloads(host); }
    fs::path version_dir() const { return config_dir() / "updates" / "1.2.5"; }
    std::string remembered() const { return core::fs::read_file(config_dir() / "update_channel.toml").value_or("<none>"); }

    // Padding is random so that compression cannot shrink it, which keeps the package about as
    // large as asked. Two calls with padding give different bytes, so a test must keep the
    // returned string for both the listing and the download.
    static std::string archive_of(const std::string& program, std::size_t padding = 0) {
        std::vector<ArchiveEntry> entries{ArchiveEntry::file("vorn", program, 0755)};
        if (padding > 0) entries.push_back(ArchiveEntry::file("data.bin", core::crypto::random_bytes(padding)));
        return test::build_archive(entries);
    }

    // A copy installed earlier, which no refused install may touch.
    fs::path plant_installed_copy() const {
        // Placed under 1.2.4, beside the 1.2.5 folder the install would create, so a test can
        // check that the old copy survives and the new folder stays absent.
        const auto p = config_dir() / "updates" / "1.2.4" / "extracted" / "vorn";
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "installed 1.2.4";
        return p;
    }

    mutable core::Runtime rt;
    test::ReleaseHosts hosts{home() / "ca.pem"};
    // The four references name parts of hosts and must stay below it, since members are
    // initialised in the order they are declared.
    FakeUpstream& release_host = hosts.release_host;
    FakeUpstream& proxy_host = hosts.proxy_host;
    test::TlsFront& release_front = hosts.release_front;
    test::TlsFront& proxy_front = hosts.proxy_front;
    test::OpenRecorder opened{home()};
    std::vector<UpdateProgress> events;
};

TEST_F(UpdateRelease, CheckFindsTheReleaseDirectly) {
    const std::string bytes = archive_of("v5");
    // The relative location is resolved against the listing's own url: one level up from its
    // folder, then api/moved, which gives the path scripted on the next line.
    release_host.push(ScriptedResponse::text(302, "").for_path(listing_path).header("location", "../api/moved"));
    release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path("/api/repos/vorn-app/vorn/api/moved"));
    auto info = check();
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->current_version, "1.2.4");
    EXPECT_EQ(info->latest_version, "1.2.5");
    EXPECT_TRUE(info->update_available);
    EXPECT_EQ(info->release_notes, "notes");
    EXPECT_EQ(info->asset_name, asset_name);
    EXPECT_EQ(info->asset_url, release_url(asset_path));
    EXPECT_EQ(info->asset_sha256, core::crypto::sha256_hex(bytes));
    EXPECT_EQ(info->channel_label, "direct");
    EXPECT_EQ(info->channel_prefix, "");
    EXPECT_EQ(info->platform, "linux-x64");
    // The direct route has an empty prefix, and a successful check stores even that, so the next
    // run knows which route worked.
    EXPECT_EQ(remembered(), "last_prefix = \"\"\n");
    // Covers both the first request and the redirected one, so the user agent must survive the
    // redirect. Its version is the running one, not the one found.
    for (const auto& r : release_host.requests()) EXPECT_EQ(r.headers.get_or("user-agent", ""), "VORN-Updater/1.2.4");
}

TEST_F(UpdateRelease, CheckFallsBackToTheProxyAndTriesItFirstNextTime) {
    const std::string bytes = archive_of("v5");
    // Repeating, so the direct route would fail again if the second check tried it first.
    release_host.push(ScriptedResponse::text(404, "no").for_path(listing_path).repeating());
    // The empty notes are deliberate: an empty string is a valid body, unlike the null in
    // ANullBodyFailsToReadOnEveryRoute.
    proxy_host.push(ScriptedResponse::json(200, listing(bytes, true, "v1.2.5", "\"\"")).for_path(proxied(listing_path)).repeating());
    auto info = check();
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->channel_label, "builtin");
    EXPECT_EQ(info->channel_prefix, proxy_front.origin());
    EXPECT_EQ(remembered(), "last_prefix = \"" + proxy_front.origin() + "\"\n");

    // Marks where the second check's requests begin, because the first check did ask the direct
    // route for the listing.
    const auto direct_before = release_host.request_count();
    info = check();
    ASSERT_TRUE(info) << info.error().message;
    // The prefix is the same proxy as before, but it now comes from the stored file, so its label
    // changes from "builtin" to "last".
    EXPECT_EQ(info->channel_label, "last");
    // Only the listing path is ruled out. Other requests to the release host, such as one for the
    // mirror list, are allowed.
    for (std::size_t i = direct_before; i < release_host.requests().size(); ++i)
        EXPECT_NE(release_host.requests()[i].path, listing_path) << "the remembered route answered first";
}

TEST_F(UpdateRelease, MirrorsFromTheRepositoryListAreRoutes) {
    const std::string bytes = archive_of("v5");
    release_host.push(ScriptedResponse::text(404, "no").for_path(listing_path).repeating());
    // The list holds a blank entry, which must be skipped, and the proxy's origin wrapped in
    // spaces with two trailing slashes, which must be reduced to the bare origin.
    release_host.push(ScriptedResponse::json(200, R"({"mirrors":["  ", " )" + proxy_front.origin() + R"(// "]})")
                          .for_path("/raw/vorn-app/vorn/master/update-mirrors.json"));
    proxy_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(proxied(listing_path)));
    auto info = check();
    ASSERT_TRUE(info) << info.error().message;
    // The same origin is also the first built-in proxy, so the label is what shows that the entry
    // from the list was used.
    EXPECT_EQ(info->channel_label, "mirror");
    EXPECT_EQ(info->channel_prefix, proxy_front.origin());
}

TEST_F(UpdateRelease, CheckReportsEveryRouteWhenAllFail) {
    release_host.push(ScriptedResponse::text(404, "no").for_path(listing_path).repeating());
    auto info = check();
    ASSERT_FALSE(info);
    const std::string& text = info.error().message;
    ASSERT_TRUE(text.starts_with("无法访问 GitHub 检查更新。已尝试直连/代理/镜像。\n")) << text;
    std::vector<std::string> lines;
    std::string rest = text.substr(text.find('\n') + 1);
    // Cuts one line off the front per round. The last line has no newline after it, so it is added
    // after the loop.
    for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) lines.push_back(rest.substr(0, at));
    lines.push_back(rest);
    // One line per route, in the order tried: direct, then the three built-in proxies.
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "direct: HTTP 404 Not Found");
    // Nothing is scripted on the proxy host in this test, so its fake answers with a 500.
    EXPECT_EQ(lines[1], "builtin: HTTP 500 Internal Server Error");
    // Only the label is compared, because the reason for a failed connection is not fixed text.
    EXPECT_TRUE(lines[2].starts_with("builtin: ")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("builtin: ")) << lines[3];
    // A check without a winner must not store a route, or the next one would start with a route
    // that never worked.
    EXPECT_FALSE(fs::exists(config_dir() / "update_channel.toml"));
}

TEST_F(UpdateRelease, ANullBodyFailsToReadOnEveryRoute) {
    const std::string bytes = archive_of("v5");
    // The answer is a 200 with a well-formed listing, so only reading the null body can fail. Such
    // a failure counts against that route alone, and the next one is still tried.
    release_host.push(ScriptedResponse::json(200, listing(bytes, true, "v1.2.5", "null")).for_path(listing_path));
    proxy_host.push(ScriptedResponse::json(200, listing(bytes, true, "v1.2.5", "null")).for_path(proxied(listing_path)));
    auto info = check();
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().message.find("direct: 解析失败 ("), std::string::npos) << info.error().message;
    EXPECT_NE(info.error().message.find("builtin: 解析失败 ("), std::string::npos) << info.error().message;
}

TEST_F(UpdateRelease, InstallDownloadsVerifiesAndUnpacks) {
    // The 200'000 random bytes make the package large enough to arrive in several pieces, which
    // the progress checks below depend on.
    const std::string bytes = archive_of("#!/bin/sh\necho 1.2.5\n", 200'000);
    release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(listing_path));
    release_host.push(ScriptedResponse::text(200, bytes).for_path(asset_path));
    auto result = apply(info_for(bytes));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(core::record::write_json(*result),
              R"({"message":"已下载并解压便携包，请在打开的文件夹中运行 vorn。","will_exit":false,"channel_label":"direct"})");
    EXPECT_EQ(core::fs::read_file(version_dir() / asset_name).value(), bytes);
    EXPECT_EQ(core::fs::read_file(version_dir() / "extracted" / "vorn").value(), "#!/bin/sh\necho 1.2.5\n");
    EXPECT_EQ(opened.lines(1), (std::vector<std::string>{(fs::canonical(version_dir()) / "extracted").native()}));

    // At least five: the opening event, two or more download steps, verify and install.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(core::record::write_json(events.front()),
              R"({"phase":"download","downloaded":0,"total":null,"message":"正在下载…"})");
    const auto size = static_cast<std::uint64_t>(bytes.size());
    std::uint64_t last = 0;
    // Skips the opening event and the last two. With five events it visits 1 and 2, and 2 is also
    // the final download step at size() - 3.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i].phase, "download");
        EXPECT_EQ(events[i].total, size);
        // Strictly greater, so no step may repeat a count or report an empty piece.
        EXPECT_GT(events[i].downloaded, last);
        last = events[i].downloaded;
        EXPECT_TRUE(events[i].message.starts_with("下载中 ")) << events[i].message;
    }
    EXPECT_GT(events.size(), 4u) << "the body arrived in more than one piece";
    EXPECT_EQ(events[events.size() - 3].message, "下载中 100%");
    // Verify and install report the full size as both counts, so a progress bar stays full after
    // the download.
    EXPECT_EQ(events[events.size() - 2], (UpdateProgress{"verify", size, size, "校验文件…"}));
    EXPECT_EQ(events.back(), (UpdateProgress{"install", size, size, "准备安装…"}));
    EXPECT_EQ(remembered(), "last_prefix = \"\"\n");

    // The same version again with other contents: one extracted folder holding them.
    const std::string second = archive_of("#!/bin/sh\necho rebuilt\n");
    // The second install asks for listing and package again, so both are scripted anew. The
    // listing must carry the new digest or the download would be refused.
    release_host.push(ScriptedResponse::json(200, listing(second)).for_path(listing_path));
    release_host.push(ScriptedResponse::text(200, second).for_path(asset_path));
    result = apply(info_for(second));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(core::fs::read_file(version_dir() / "extracted" / "vorn").value(), "#!/bin/sh\necho rebuilt\n");
    // Only the first archive had padding, so a remaining data.bin would mean the old folder was
    // not replaced.
    EXPECT_FALSE(fs::exists(version_dir() / "extracted" / "data.bin"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(version_dir())) names.push_back(e.path().filename().native());
    // A directory is listed in no particular order. The exact comparison also rules out a leftover
    // partial download or staging folder.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"extracted", asset_name}));
}

TEST_F(UpdateRelease, ATamperedProxyFileIsRefusedAndNotRemembered) {
    const auto installed = plant_installed_copy();
    const std::string bytes = archive_of("real");
    release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(listing_path));
    // The direct route has the listing but not the package, so the digest comes from the release
    // host while the file comes from the proxy.
    release_host.push(ScriptedResponse::text(404, "gone").for_path(asset_path));
    proxy_host.push(ScriptedResponse::text(200, archive_of("evil")).for_path(proxied(asset_path)));
    auto result = apply(info_for(bytes));
    ASSERT_FALSE(result);
    // The 404 and the two unreachable proxies failed as well, yet the mismatch is the error
    // reported, not the general list of failed routes.
    EXPECT_EQ(result.error().message, digest_mismatch_text);
    EXPECT_FALSE(fs::exists(version_dir()));
    EXPECT_FALSE(fs::exists(config_dir() / "update_channel.toml")) << "the proxy is not remembered";
    EXPECT_EQ(core::fs::read_file(installed).value(), "installed 1.2.4");
}

TEST_F(UpdateRelease, ATamperedDirectFileFallsThroughToTheProxy) {
    const std::string bytes = archive_of("real");
    release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(listing_path));
    release_host.push(ScriptedResponse::text(200, archive_of("evil")).for_path(asset_path));
    proxy_host.push(ScriptedResponse::text(200, bytes).for_path(proxied(asset_path)));
    auto result = apply(info_for(bytes));
    ASSERT_TRUE(result) << result.error().chain();
    // A wrong digest ends only the route that delivered it. The next route is tried, and the one
    // whose file matched is named and stored, even though the listing was fetched directly.
    EXPECT_EQ(result->channel_label, "builtin");
    EXPECT_EQ(core::fs::read_file(version_dir() / "extracted" / "vorn").value(), "real");
    EXPECT_EQ(remembered(), "last_prefix = \"" + proxy_front.origin() + "\"\n");
}

TEST_F(UpdateRelease, RefusalsBeforeAnyDownload) {
    const auto installed = plant_installed_copy();
    const std::string bytes = archive_of("real");
    struct Row {
        const char* name;
        // Prepares one case by changing the page's info, changing the environment or scripting the
        // release host. Both arguments are made anew for each row, so changes do not carry over.
        std::function<void(UpdateInfo&, UpdateEnvironment&)> setup;
        std::string_view error;
    };
    // The first five rows script no listing, so their errors have to come from the page's info
    // alone. The others pass that stage and fail on what the listing says or on how it is reached.
    const std::vector<Row> rows = {
        {"up to date", [](UpdateInfo& i, UpdateEnvironment&) { i.update_available = false; }, "当前已是最新版本"},
        {"page without package", [](UpdateInfo& i, UpdateEnvironment&) { i.asset_url.reset(); }, no_package_text},
        {"page without digest", [](UpdateInfo& i, UpdateEnvironment&) { i.asset_sha256.reset(); }, no_digest_text},
        {"bad name", [](UpdateInfo& i, UpdateEnvironment&) { i.asset_name = "a b"; },
         "更新包文件名不合法，已拒绝：\"a b\""},
        {"bad version", [](UpdateInfo& i, UpdateEnvironment&) { i.latest_version = ".."; }, "版本号不合法，已拒绝：\"..\""},
        {"listing without digest",
         [&](UpdateInfo&, UpdateEnvironment&) {
             // The page's info still holds a valid digest here. It must not stand in for the one
             // the listing lacks.
             release_host.push(ScriptedResponse::json(200, listing(bytes, false)).for_path(listing_path));
         },
         no_digest_text},
        {"listing without a package for this platform",
         [&](UpdateInfo&, UpdateEnvironment&) {
             release_host.push(ScriptedResponse::json(200, hosts.listing_for_other_platforms()).for_path(listing_path));
         },
         no_package_text},
        {"release changed",
         [&](UpdateInfo& i, UpdateEnvironment&) {
             // The page asks for 1.2.6 while the listing offers 1.2.5, so the install stops rather
             // than fetch a version the user did not choose.
             i.latest_version = "1.2.6";
             release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(listing_path));
         },
         release_changed_text},
        {"listing unreachable",
         [](UpdateInfo&, UpdateEnvironment& e) { e.settings.api_base = "https://localhost:9/api"; },
         listing_unreachable_text},
        {"listing over plain http",
         [&](UpdateInfo&, UpdateEnvironment& e) {
             // This is the port of the fake itself, behind the TLS front, so the address is plain
             // http.
             e.settings.api_base = "http://127.0.0.1:" + std::to_string(release_host.port()) + "/api";
         },
         listing_unreachable_text},
        {"listing redirected to http",
         [&](UpdateInfo&, UpdateEnvironment&) {
             release_host.push(ScriptedResponse::text(302, "")
                                   .for_path(listing_path)
                                   .header("location", "http://127.0.0.1:" + std::to_string(release_host.port()) +
                                                           "/api/plain"));
             // A complete listing waits at the redirect target, so the row can fail only because
             // the step from https to http is refused.
             release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path("/api/plain"));
         },
         listing_unreachable_text},
    };
    for (const auto& row : rows) {
        UpdateInfo info = info_for(bytes);
        UpdateEnvironment e = env();
        row.setup(info, e);
        auto result = apply(info, e);
        ASSERT_FALSE(result) << row.name;
        EXPECT_EQ(result.error().message, row.error) << row.name;
        // The counts run on across rows, so a single download in one row would also fail the rows
        // after it.
        EXPECT_EQ(downloads(release_host) + downloads(proxy_host), 0u) << row.name;
        EXPECT_FALSE(fs::exists(version_dir())) << row.name;
        EXPECT_EQ(core::fs::read_file(installed).value(), "installed 1.2.4") << row.name;
    }
}

TEST_F(UpdateRelease, ThePageOnlySelects) {
    const std::string bytes = archive_of("real");
    release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(listing_path));
    release_host.push(ScriptedResponse::text(200, bytes).for_path(asset_path));
    UpdateInfo info = info_for(bytes);
    const std::string evil = archive_of("evil");
    // Address and digest belong together here: the file at this address does match this digest.
    // Had the install used the page's values, it would have succeeded with the wrong contents
    // instead of reporting a mismatch.
    info.asset_url = proxy_front.origin() + "/evil.tar.gz";
    info.asset_sha256 = core::crypto::sha256_hex(evil);
    info.asset_name = "other.tar.gz";
    // A preferred prefix counts only if it is among the program's own routes. This one is not, so
    // the order stays as usual and direct wins.
    info.channel_prefix = "https://localhost:9/not-ours";
    proxy_host.push(ScriptedResponse::text(200, evil).for_path("/evil.tar.gz").repeating());
    auto result = apply(info);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->channel_label, "direct");
    // The package is saved under the name from the listing, not under the "other.tar.gz" sent by
    // the page.
    EXPECT_EQ(core::fs::read_file(version_dir() / asset_name).value(), bytes);
    EXPECT_FALSE(fs::exists(version_dir() / "other.tar.gz"));
    for (const auto& r : proxy_host.requests()) EXPECT_EQ(r.path.find("evil"), std::string::npos);

    // A preferred route the program lists is tried first.
    release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(listing_path));
    proxy_host.push(ScriptedResponse::text(200, bytes).for_path(proxied(asset_path)));
    info = info_for(bytes);
    // The trailing slash must not stop the prefix from matching the built-in proxy, which is
    // listed without one.
    info.channel_prefix = proxy_front.origin() + "/";
    // The first install already downloaded directly, so the count is compared before and after
    // rather than with zero.
    const auto direct_downloads = downloads(release_host);
    result = apply(info);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->channel_label, "builtin");
    EXPECT_EQ(downloads(release_host), direct_downloads);
}

TEST_F(UpdateRelease, DownloadFailuresPerRoute) {
    const std::string bytes = archive_of("real");
    // Empty bodies everywhere.
    release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(listing_path).repeating());
    release_host.push(ScriptedResponse::text(200, "").for_path(asset_path));
    proxy_host.push(ScriptedResponse::text(200, "").for_path(proxied(asset_path)));
    auto result = apply(info_for(bytes));
    ASSERT_FALSE(result);
    const std::string& text = result.error().message;
    // An empty body counts as a failure even with status 200. The lines follow the order of the
    // routes, and the last two are the proxies on port 9.
    EXPECT_TRUE(text.starts_with("下载更新失败。已尝试直连/代理/镜像。\ndirect: 空响应\nbuiltin: 空响应\nbuiltin: 请求失败\nbuiltin: 请求失败"))
        << text;

    // Past the cap: a length that says so, and a chunked body that grows past it.
    UpdateEnvironment small = env();
    small.max_download = 1000;
    release_host.push(ScriptedResponse::text(200, std::string(2000, 'x')).for_path(asset_path));
    // Three pieces of 400 bytes with no length given: 800 is still under the cap of 1000 and the
    // third piece brings 1200. The limit must therefore be checked while reading, not only against
    // an announced length.
    std::vector<test::StreamPiece> pieces(3, test::StreamPiece{std::chrono::milliseconds(0), std::string(400, 'x')});
    ScriptedResponse chunked;
    chunked.pieces = pieces;
    proxy_host.push(chunked.for_path(proxied(asset_path)));
    result = apply(info_for(bytes), small);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("direct: 文件超过大小上限 1000 字节\nbuiltin: 文件超过大小上限 1000 字节\n"),
              std::string::npos)
        << result.error().message;
    // Neither the empty nor the oversized downloads may leave a version folder behind.
    EXPECT_FALSE(fs::exists(version_dir()));
}

TEST_F(UpdateRelease, ABodyWithoutLengthReportsKilobytes) {
    // The 5000 random bytes keep the package well above 2048, so the second piece is not empty.
    const std::string bytes = archive_of("real", 5000);
    release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(listing_path));
    ScriptedResponse chunked;
    chunked.pieces = std::vector<test::StreamPiece>{{std::chrono::milliseconds(0), bytes.substr(0, 2048)},
                                                    {std::chrono::milliseconds(10), bytes.substr(2048)}};
    release_host.push(chunked.for_path(asset_path));
    auto result = apply(info_for(bytes));
    ASSERT_TRUE(result) << result.error().chain();
    // Four is the least possible: the opening event, one download step, verify and install.
    ASSERT_GE(events.size(), 4u);
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        EXPECT_FALSE(events[i].total);
        // Whole kilobytes, rounded down: after the first 2048 bytes the text says 2 KB, and 2047
        // would give 1.
        EXPECT_EQ(events[i].message, "已下载 " + std::to_string(events[i].downloaded / 1024) + " KB");
    }
    const auto& last_download = events[events.size() - 3];
    // The last step must count the whole package even though its total was never known.
    EXPECT_EQ(last_download.downloaded, bytes.size());
    EXPECT_FALSE(last_download.total);
    EXPECT_EQ(last_download.message, "已下载 " + std::to_string(bytes.size() / 1024) + " KB");
}

TEST_F(UpdateRelease, ARefusedArchiveIsNotUnpacked) {
    const auto installed = plant_installed_copy();
    const std::string bytes = test::build_archive({ArchiveEntry::file("vorn", "x"), ArchiveEntry::file("../escape", "x")});
    // The listing is made from these same bytes, so the digest matches and the refusal comes from
    // unpacking. A correct digest does not excuse the archive from the entry checks.
    release_host.push(ScriptedResponse::json(200, listing(bytes)).for_path(listing_path));
    release_host.push(ScriptedResponse::text(200, bytes).for_path(asset_path));
    auto result = apply(info_for(bytes));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "解压失败：归档条目的路径不安全：\"../escape\"");
    // The first entry, "vorn", is acceptable by itself, but nothing of a refused archive may
    // remain as the extracted folder.
    EXPECT_FALSE(fs::exists(version_dir() / "extracted"));
    EXPECT_FALSE(fs::exists(version_dir() / "escape"));
    EXPECT_EQ(core::fs::read_file(installed).value(), "installed 1.2.4");
    EXPECT_TRUE(opened.lines(0, std::chrono::milliseconds(0)).empty());
}

}  // namespace
}  // namespace vorn::desktop::update
