// The updater in the real program under Xvfb: the page checks for an update and installs it
// with the info it got, against the local https release host and proxy; and the real 更新 view
// of the front end telling why an update cannot be installed.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/crypto/crypto.hpp"
#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "desktop/desktop_session.hpp"
#include "desktop/release_hosts.hpp"
#include "desktop/test_archives.hpp"
#include "desktop/update/settings.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The scripted page listens for progress, checks, and hands the result of the check to the
// install. Two hosts answer from prepared responses, arranged so that check and download need the
// proxy while the install's listing does not. The test then compares what the page printed with
// what lies on disk.
TEST(DesktopUpdate, ThePageChecksAndInstallsWithProgressEvents) {
    DesktopSession session;
    if (!session.ready()) GTEST_SKIP() << session.skip_reason();
    // The hosts' certificate authority is written below the session folder and handed to the
    // program through SSL_CERT_FILE; without it the https connections to localhost would be
    // refused.
    ReleaseHosts hosts(session.root() / "ca.pem");
    // Random bytes hardly compress, so the archive stays near 150 KB and the download leaves room
    // for progress events between its first and last.
    const std::string bytes = build_archive({ArchiveEntry::file("vorn", "#!/bin/sh\necho 1.2.5\n", 0755),
                                             ArchiveEntry::file("data.bin", core::crypto::random_bytes(150'000))});
    // The check answers through the proxy (direct 404), the install's listing comes directly.
    hosts.release_host.push(ScriptedResponse::text(404, "no").for_path(ReleaseHosts::listing_path));
    hosts.proxy_host.push(
        ScriptedResponse::json(200, hosts.listing(bytes)).for_path(hosts.proxied(ReleaseHosts::listing_path)));
    // The install fetches the listing a second time, so the release host needs this second answer
    // after its 404.
    hosts.release_host.push(ScriptedResponse::json(200, hosts.listing(bytes)).for_path(ReleaseHosts::listing_path));
    // The file itself is scripted on the proxy only, so the install has to go through the proxy to
    // succeed.
    hosts.proxy_host.push(ScriptedResponse::text(200, bytes).for_path(hosts.proxied(ReleaseHosts::asset_path)));

    // The listener comes first so that no event is missed. "$ok:check" stands for the successful
    // result of the call tagged check, and the closing wait gives events still on their way time
    // to be printed.
    const std::string calls = R"([
      {"tag": "listen", "do": "listen", "event": "vorn://update-progress", "as": "P"},
      {"tag": "check", "do": "invoke", "cmd": "check_app_update", "args": {}},
      {"tag": "apply", "do": "invoke", "cmd": "apply_app_update", "args": {"info": "$ok:check"}},
      {"tag": "wait", "do": "wait", "ms": 500}
    ])";
    const fs::path pages = session.pages_with(calls);
    // The base addresses and the proxy list are all replaced, which keeps the run away from the
    // built-in hosts. The working proxy stands first; the second entry is one this test never
    // scripts.
    ProgramRun run = session.start_vorn({{"VORN_FRONTEND_DIR", pages.string()},
                                         {"SSL_CERT_FILE", hosts.ca_file().string()},
                                         {"VORN_UPDATE_API_BASE", hosts.api_base()},
                                         {"VORN_UPDATE_WEB_BASE", hosts.release_front.origin()},
                                         {"VORN_UPDATE_RAW_BASE", hosts.raw_base()},
                                         {"VORN_UPDATE_PROXIES", hosts.proxy_front.origin() + ",https://localhost:9/x"}});
    // The output file is read again at each poll, and the line with a "done" field marks the end
    // of the page's script.
    auto done = [&] {
        for (const auto& v : page_lines(run.err))
            if (v.find("done")) return true;
        return false;
    };
    ASSERT_TRUE(DesktopSession::wait_until(done, 60s)) << run.err << "\n" << DesktopSession::read_file(run.err);
    // The program is stopped before its output is evaluated, so the lines read below are the final
    // ones. An exit code other than 0 fails the test even if the page got its answers.
    EXPECT_EQ(session.stop(run), 0);

    const core::json::Value* check = nullptr;
    const core::json::Value* apply = nullptr;
    std::vector<std::string> events;
    // check and apply will point into this vector, so it must outlive them and must not grow or
    // move after the loop.
    std::vector<core::json::Value> lines = page_lines(run.err);
    for (const auto& v : lines) {
        const std::string* tag = v.get_string("tag");
        // Lines without a tag, such as the closing one, belong to no call.
        if (!tag) continue;
        if (*tag == "check") check = &v;
        if (*tag == "apply") apply = &v;
        // Payloads are written back to compact text, so whole events can be compared as strings
        // and their order is kept.
        if (*tag == "P") events.push_back(core::json::write(*v.find("payload")));
    }
    // The conditions guard the dereferences that follow, and the message tells a failed call from
    // one that never printed a line.
    ASSERT_TRUE(check && check->find("ok")) << (check ? core::json::write(*check) : "no check line");
    const core::json::Value& info = *check->find("ok");
    EXPECT_EQ(*info.get_string("latest_version"), "1.2.5");
    // The direct route answered 404, so the check succeeded through the first proxy from the
    // environment, which counts as a built-in one.
    EXPECT_EQ(*info.get_string("channel_label"), "builtin");
    EXPECT_EQ(*info.get_string("asset_sha256"), core::crypto::sha256_hex(bytes));
    ASSERT_TRUE(apply && apply->find("ok")) << (apply ? core::json::write(*apply) : "no apply line");
    // The label is now "last": the proxy that served the check was remembered and is offered to
    // the install as the last working route. The program stays open, since the package is only
    // unpacked for the user to start.
    EXPECT_EQ(core::json::write(*apply->find("ok")),
              R"({"message":"已下载并解压便携包，请在打开的文件夹中运行 vorn。","will_exit":false,"channel_label":"last"})");

    const fs::path version_dir = session.config_dir() / "updates" / "1.2.5";
    // The downloaded archive is kept beside the extracted folder and must equal the served bytes
    // exactly.
    EXPECT_EQ(core::fs::read_file(version_dir / ReleaseHosts::asset_name).value_or(""), bytes);
    EXPECT_EQ(core::fs::read_file(version_dir / "extracted" / "vorn").value_or(""), "#!/bin/sh\necho 1.2.5\n");
    // The opener was given the resolved path, so the expected one is resolved too; a symbolic link
    // in the temporary path would otherwise make them differ. fs::canonical needs an existing
    // folder.
    EXPECT_EQ(DesktopSession::read_file(session.opened_file()), (fs::canonical(version_dir) / "extracted").string() + "\n");

    // Every progress event reached the page, in order.
    ASSERT_GE(events.size(), 4u);
    // The first event is sent before any size is known, hence the null total.
    EXPECT_EQ(events.front(), R"({"phase":"download","downloaded":0,"total":null,"message":"正在下载…"})");
    const std::string size = std::to_string(bytes.size());
    // Counted from the end, the last three events are fixed: the finished download, the
    // verification and the installation. The number of download events before them may vary.
    EXPECT_EQ(events[events.size() - 3],
              R"({"phase":"download","downloaded":)" + size + R"(,"total":)" + size + R"(,"message":"下载中 100%"})");
    EXPECT_EQ(events[events.size() - 2],
              R"({"phase":"verify","downloaded":)" + size + R"(,"total":)" + size + R"(,"message":"校验文件…"})");
    EXPECT_EQ(events.back(),
              R"({"phase":"install","downloaded":)" + size + R"(,"total":)" + size + R"(,"message":"准备安装…"})");
    std::uint64_t last = 0;
    // The loop starts after the opening event with its 0 bytes and leaves out the last two, which
    // repeat the full size. With six events it checks numbers 1 to 3. Writing i + 2 on the left
    // avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        auto v = core::json::parse_value(events[i]);
        ASSERT_TRUE(v);
        const auto downloaded = v->find("downloaded")->as_u64().value_or(0);
        // The count must grow strictly, so an event sent twice or out of order fails here.
        EXPECT_GT(downloaded, last) << events[i];
        last = downloaded;
    }
}

// Drives the real 更新 view: for each scenario it opens the view afresh, checks for an update
// and, when asked, installs it; one line per scenario with what the view shows.
constexpr const char* view_probe = R"js(
const print = (record) => console.log('VORN-TEST ' + JSON.stringify(record));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(find, ms = 45000) {
  const end = Date.now() + ms;
  for (;;) {
    const found = find();
    if (found || Date.now() > end) return found;
    await sleep(50);
  }
}
const buttons = () => [...document.querySelectorAll('main button')];
const shown = (selector) => document.querySelector(selector)?.textContent.trim() ?? null;
await until(() => document.querySelector('nav.side'));
// The application follows the address once its effects ran (after the first paint).
await sleep(1000);
for (const scenario of SCENARIOS) {
  location.hash = '#/overview';
  await until(() => !document.querySelector('.page.updates'));
  location.hash = '#/updates';
  await until(() => document.querySelector('.page.updates'));
  const check = await until(() => buttons().find((b) => b.textContent.trim() === '检查更新'));
  check.click();
  await until(() => document.querySelector('[data-testid=update-info]') || document.querySelector('.banner.error'));
  const install = buttons().find((b) => b.textContent.trim().startsWith('安装 '));
  const line = {
    tag: scenario.tag,
    missing: shown('[data-testid=update-missing]'),
    install: install ? install.textContent.trim() : null,
    banner: shown('.banner.error .banner-text'),
  };
  if (scenario.install && install) {
    install.click();
    await until(() => document.querySelector('[data-testid=update-progress] [role=alert], [data-testid=update-result]'));
    line.failure = shown('[data-testid=update-progress] [role=alert]');
    line.result = shown('[data-testid=update-result]');
  }
  print(line);
}
print({ done: true });
)js";

// The built front end with the probe loaded after the application, running `scenarios`.
fs::path front_end_with_probe(DesktopSession& session, const std::string& scenarios) {
    // The test's binary folder comes from the environment and must hold the built pages in
    // web-dist. They are copied into the session folder, so the probe never alters the build
    // itself.
    const char* build = std::getenv("VORN_TEST_BINARY_DIR");
    const fs::path dist = fs::path(build ? build : "") / "web-dist";
    const fs::path dir = session.root() / "front-end";
    fs::create_directories(dir);
    fs::copy(dist, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string index = DesktopSession::read_file(dir / "index.html");
    // Module scripts run in document order once the page is parsed, so a tag placed at the end of
    // the head runs after the application's. Without a </head> nothing is inserted, no probe runs,
    // and the caller's wait times out.
    const auto head_end = index.find("</head>");
    if (head_end != std::string::npos)
        index.insert(head_end, "    <script type=\"module\" src=\"/update-probe.js\"></script>\n");
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the folder is returned.
    std::ofstream(dir / "index.html", std::ios::trunc) << index;
    std::string probe = view_probe;
    // The 9 is the length of the placeholder SCENARIOS. A JSON array is also valid JavaScript, so
    // the scenarios can stand in the source as they are.
    probe.replace(probe.find("SCENARIOS"), 9, scenarios);
    std::ofstream(dir / "update-probe.js", std::ios::trunc) << probe;
    return dir;
}

// Five scenarios run in one program, one after another, against answers queued in the same order.
// Adding or moving a scenario means changing the queue and the list given to the probe together.
TEST(DesktopUpdate, TheViewTellsWhyAnUpdateCannotBeInstalled) {
    DesktopSession session;
    if (!session.ready()) GTEST_SKIP() << session.skip_reason();
    ReleaseHosts hosts(session.root() / "ca.pem");
    const std::string& listing = ReleaseHosts::listing_path;
    const std::string& asset = ReleaseHosts::asset_path;
    const std::string good = build_archive({ArchiveEntry::file("vorn", "#!/bin/sh\n", 0755)});
    // Each of these two archives breaks one extraction rule: an entry whose path climbs out of the
    // folder, and a link whose target lies outside it.
    const std::string unsafe = build_archive({ArchiveEntry::file("vorn", "x"), ArchiveEntry::file("../escape", "x")});
    const std::string linked = build_archive({ArchiveEntry::file("vorn", "x"), ArchiveEntry::symlink("x", "/etc/passwd")});
    // Per scenario, in order: the check's listing, then the install's listing and the file.
    hosts.release_host.push(ScriptedResponse::json(200, hosts.listing_for_other_platforms()).for_path(listing));
    // The false leaves the digest out of the listing, which is what the no-digest scenario needs.
    hosts.release_host.push(ScriptedResponse::json(200, hosts.listing(good, false)).for_path(listing));
    // Each archive is listed with its own digest, so it passes the verification and the extraction
    // is what must refuse it. Three answers per archive: listing for the check, listing for the
    // install, then the file.
    for (const std::string* bytes : {&unsafe, &linked}) {
        hosts.release_host.push(ScriptedResponse::json(200, hosts.listing(*bytes)).for_path(listing));
        hosts.release_host.push(ScriptedResponse::json(200, hosts.listing(*bytes)).for_path(listing));
        hosts.release_host.push(ScriptedResponse::text(200, *bytes).for_path(asset));
    }
    // A file that is not the one listed, on every route.
    hosts.release_host.push(ScriptedResponse::json(200, hosts.listing(good)).for_path(listing));
    hosts.release_host.push(ScriptedResponse::json(200, hosts.listing(good)).for_path(listing));
    // The listing describes the good archive but other bytes are served, so the digests cannot
    // match and extraction is never reached.
    hosts.release_host.push(ScriptedResponse::text(200, unsafe).for_path(asset));

    // The first two scenarios carry no install flag: the probe only checks for the update and
    // reports what the view shows.
    const fs::path front = front_end_with_probe(session, R"([
      {"tag": "no-package"}, {"tag": "no-digest"},
      {"tag": "unsafe-entry", "install": true}, {"tag": "link-outside", "install": true},
      {"tag": "digest-mismatch", "install": true}
    ])");
    ProgramRun run = session.start_vorn({{"VORN_FRONTEND_DIR", front.string()},
                                         {"SSL_CERT_FILE", hosts.ca_file().string()},
                                         {"VORN_UPDATE_API_BASE", hosts.api_base()},
                                         {"VORN_UPDATE_WEB_BASE", hosts.release_front.origin()},
                                         {"VORN_UPDATE_RAW_BASE", hosts.raw_base()},
                                         {"VORN_UPDATE_PROXIES", "https://localhost:9/x"}});
    // The result is kept instead of asserted at once, so that the screenshot is also taken when
    // the wait runs out.
    const bool done = DesktopSession::wait_until([&] { return page_done(run.err); }, 120s);
    session.screenshot("update-view-refused");
    ASSERT_TRUE(done) << DesktopSession::read_file(run.out) << DesktopSession::read_file(run.err);
    EXPECT_EQ(session.stop(run), 0);

    // The map holds pointers into lines, so it is only usable while that vector lives unchanged.
    std::map<std::string, const core::json::Value*> by_tag;
    const std::vector<core::json::Value> lines = page_lines(run.err);
    for (const auto& v : lines)
        if (const std::string* tag = v.get_string("tag")) by_tag[*tag] = &v;
    // Returns a marker instead of failing, so a broken run still shows every mismatch. "<no line
    // ...>" means the scenario printed nothing; "<null>" means the line is there but the field is
    // null or absent.
    auto field = [&](const std::string& tag, const char* name) -> std::string {
        auto it = by_tag.find(tag);
        if (it == by_tag.end()) return "<no line " + tag + ">";
        const std::string* text = it->second->get_string(name);
        return text ? *text : "<null>";
    };
    // No package, or no digest: no install button, and the view says which is missing.
    EXPECT_EQ(field("no-package", "install"), "<null>");
    EXPECT_NE(field("no-package", "missing").find("暂无自动安装包"), std::string::npos) << field("no-package", "missing");
    EXPECT_NE(field("no-package", "missing").find(std::string(desktop::update::platform())), std::string::npos);
    EXPECT_EQ(field("no-digest", "install"), "<null>");
    EXPECT_EQ(field("no-digest", "missing"),
              "安装包 " + ReleaseHosts::asset_name + " 没有 SHA256 校验值，无法自动安装，请打开发布页手动下载");
    // The install's failures name their cause.
    EXPECT_EQ(field("unsafe-entry", "install"), "安装 1.2.5");
    EXPECT_EQ(field("unsafe-entry", "failure"), "解压失败：归档条目的路径不安全：\"../escape\"");
    // The link is named by its own path in the archive, not by its target.
    EXPECT_EQ(field("link-outside", "failure"), "解压失败：符号链接指向解压目录之外：\"x\"");
    EXPECT_EQ(field("digest-mismatch", "failure"), "校验失败：SHA256 不匹配（可能镜像被篡改，请换通道或打开发布页）");
    // These refusals appear in their own places in the view, so the general error banner must stay
    // away in all five scenarios.
    for (const char* tag : {"no-package", "no-digest", "unsafe-entry", "link-outside", "digest-mismatch"})
        EXPECT_EQ(field(tag, "banner"), "<null>") << tag;
    EXPECT_FALSE(fs::exists(session.config_dir() / "updates" / "escape"));
    // The message after the assertion is only evaluated when it fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(console_faults(run.err).empty()) << console_faults(run.err).front();
}

}  // namespace
}  // namespace vorn::test
