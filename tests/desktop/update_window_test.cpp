// The updater in the real program under Xvfb: the page checks for an update and installs it
// with the info it got, against the local https release host and proxy.

#include <gtest/gtest.h>

#include <sstream>

#include "core/crypto/crypto.hpp"
#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "desktop/desktop_session.hpp"
#include "desktop/release_hosts.hpp"
#include "desktop/test_archives.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Here the route changes between steps: the check falls back to the proxy, the install's listing
// is answered directly, and the file comes through the proxy again. Answers are queued per host
// and path, so their order must match the requests.
TEST(DesktopUpdate, ThePageChecksAndInstallsWithProgressEvents) {
    DesktopSession session;
    // A machine that cannot run the desktop session skips the test with the reason instead of
    // failing it.
    if (!session.ready()) GTEST_SKIP() << session.skip_reason();
    ReleaseHosts hosts(session.root() / "ca.pem");
    // The script entry is small and executable; the random entry gives the download its length, as
    // it cannot be compressed away.
    const std::string bytes = build_archive({ArchiveEntry::file("vorn", "#!/bin/sh\necho 1.2.5\n", 0755),
                                             ArchiveEntry::file("data.bin", core::crypto::random_bytes(150'000))});
    // The check answers through the proxy (direct 404), the install's listing comes directly.
    hosts.release_host.push(ScriptedResponse::text(404, "no").for_path(ReleaseHosts::listing_path));
    hosts.proxy_host.push(
        ScriptedResponse::json(200, hosts.listing(bytes)).for_path(hosts.proxied(ReleaseHosts::listing_path)));
    hosts.release_host.push(ScriptedResponse::json(200, hosts.listing(bytes)).for_path(ReleaseHosts::listing_path));
    hosts.proxy_host.push(ScriptedResponse::text(200, bytes).for_path(hosts.proxied(ReleaseHosts::asset_path)));

    // The page script works as a chain: listen before anything is sent, check, install with the
    // check's own result, then half a second for late events. Dropping the wait could lose the
    // final ones.
    const std::string calls = R"([
      {"tag": "listen", "do": "listen", "event": "vorn://update-progress", "as": "P"},
      {"tag": "check", "do": "invoke", "cmd": "check_app_update", "args": {}},
      {"tag": "apply", "do": "invoke", "cmd": "apply_app_update", "args": {"info": "$ok:check"}},
      {"tag": "wait", "do": "wait", "ms": 500}
    ])";
    const fs::path pages = session.pages_with(calls);
    // Each address the updater would use is redirected to the local hosts, and their certificate
    // authority is passed along so that https works.
    ProgramRun run = session.start_vorn({{"VORN_FRONTEND_DIR", pages.string()},
                                         {"SSL_CERT_FILE", hosts.ca_file().string()},
                                         {"VORN_UPDATE_API_BASE", hosts.api_base()},
                                         {"VORN_UPDATE_WEB_BASE", hosts.release_front.origin()},
                                         {"VORN_UPDATE_RAW_BASE", hosts.raw_base()},
                                         {"VORN_UPDATE_PROXIES", hosts.proxy_front.origin() + ",https://localhost:9/x"}});
    auto done = [&] {
        for (const auto& v : page_lines(run.err))
            if (v.find("done")) return true;
        return false;
    };
    // On a timeout the message prints the path of the output file and its content, which is all
    // that shows how far the page got.
    ASSERT_TRUE(DesktopSession::wait_until(done, 60s)) << run.err << "\n" << DesktopSession::read_file(run.err);
    EXPECT_EQ(session.stop(run), 0);

    const core::json::Value* check = nullptr;
    const core::json::Value* apply = nullptr;
    std::vector<std::string> events;
    // The vector is named because check and apply keep pointers to its elements until the end of
    // the test.
    std::vector<core::json::Value> lines = page_lines(run.err);
    for (const auto& v : lines) {
        const std::string* tag = v.get_string("tag");
        if (!tag) continue;
        if (*tag == "check") check = &v;
        if (*tag == "apply") apply = &v;
        // An event's payload is nested in its line, so it is taken out and rewritten as compact
        // JSON for comparison.
        if (*tag == "P") events.push_back(core::json::write(*v.find("payload")));
    }
    ASSERT_TRUE(check && check->find("ok")) << (check ? core::json::write(*check) : "no check line");
    const core::json::Value& info = *check->find("ok");
    EXPECT_EQ(*info.get_string("latest_version"), "1.2.5");
    // "builtin" here and "last" for the install name the same proxy: the successful check made it
    // the remembered route.
    EXPECT_EQ(*info.get_string("channel_label"), "builtin");
    // The digest handed to the page is that of the served archive, and the install verifies the
    // file against a digest before unpacking.
    EXPECT_EQ(*info.get_string("asset_sha256"), core::crypto::sha256_hex(bytes));
    ASSERT_TRUE(apply && apply->find("ok")) << (apply ? core::json::write(*apply) : "no apply line");
    EXPECT_EQ(core::json::write(*apply->find("ok")),
              R"({"message":"已下载并解压便携包，请在打开的文件夹中运行 vorn。","will_exit":false,"channel_label":"last"})");

    const fs::path version_dir = session.config_dir() / "updates" / "1.2.5";
    EXPECT_EQ(core::fs::read_file(version_dir / ReleaseHosts::asset_name).value_or(""), bytes);
    EXPECT_EQ(core::fs::read_file(version_dir / "extracted" / "vorn").value_or(""), "#!/bin/sh\necho 1.2.5\n");
    // The recorded path ends with a line break, and it is the resolved one, so the expected path
    // is resolved as well.
    EXPECT_EQ(DesktopSession::read_file(session.opened_file()), (fs::canonical(version_dir) / "extracted").string() + "\n");

    // Every progress event reached the page, in order.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), R"({"phase":"download","downloaded":0,"total":null,"message":"正在下载…"})");
    const std::string size = std::to_string(bytes.size());
    EXPECT_EQ(events[events.size() - 3],
              R"({"phase":"download","downloaded":)" + size + R"(,"total":)" + size + R"(,"message":"下载中 100%"})");
    EXPECT_EQ(events[events.size() - 2],
              R"({"phase":"verify","downloaded":)" + size + R"(,"total":)" + size + R"(,"message":"校验文件…"})");
    EXPECT_EQ(events.back(),
              R"({"phase":"install","downloaded":)" + size + R"(,"total":)" + size + R"(,"message":"准备安装…"})");
    std::uint64_t last = 0;
    // Only the download events between the opening one and the verification are compared; each
    // must report more bytes than the one before.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        auto v = core::json::parse_value(events[i]);
        ASSERT_TRUE(v);
        const auto downloaded = v->find("downloaded")->as_u64().value_or(0);
        EXPECT_GT(downloaded, last) << events[i];
        last = downloaded;
    }
}

}  // namespace
}  // namespace vorn::test
