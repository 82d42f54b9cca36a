// `webui on|off|status` from outside: the stored switch and port and the printed lines.

#include <gtest/gtest.h>

#include "cli_binary.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::test {
namespace {

using CliWebui = CliTest;

// The runs build on one another in a single folder: the port saved by the second one is what
// status and off are checked against later.
TEST_F(CliWebui, OnOffAndStatusLines) {
    CliRun on = run_cli({"webui", "on"});
    EXPECT_EQ(on.status, 0) << on.err;
    // Without --port on a fresh folder, the port is 8788.
    EXPECT_EQ(on.out,
              "WebUI 已启用（webui_enabled=true），端口 8788\n"
              "GUI 下次启动将自动监听；CLI 可用 serve --webui 临时启动（不改此配置）\n");
    EXPECT_TRUE(stored_config(config_dir()).webui_enabled);
    EXPECT_EQ(stored_config(config_dir()).webui_port, 8788);

    EXPECT_EQ(run_cli({"webui", "on", "--port", "9000"}).status, 0);
    CliRun status = run_cli({"webui", "status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out,
              "webui_enabled=true\n"
              "webui_port=9000\n"
              "访问地址（GUI 启动后可用，或 CLI 用 serve --webui）：\n"
              "  局域网访问未开启：WebUI 只绑回环，仅本机可访问\n"
              "  http://127.0.0.1:9000\n");

    CliRun off = run_cli({"webui", "off"});
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.out, "WebUI 已关闭（webui_enabled=false）\n");
    EXPECT_FALSE(stored_config(config_dir()).webui_enabled);
    EXPECT_EQ(stored_config(config_dir()).webui_port, 9000) << "off keeps the port";

    const std::string before_status = config_text();
    // While the switch is off, status prints the two stored values and no address lines.
    status = run_cli({"webui", "status"});
    EXPECT_EQ(status.out, "webui_enabled=false\nwebui_port=9000\n");
    EXPECT_EQ(config_text(), before_status) << "status writes nothing";
}

TEST_F(CliWebui, AFailedSaveEndsOnBeforeItsLines) {
    ASSERT_EQ(run_cli({"status"}).status, 0);
    // A folder where the file should be: the save cannot replace it.
    std::filesystem::remove(config_file());
    // The inner folder keeps this one from being empty, so neither a rename over it nor a plain
    // remove can clear the way.
    std::filesystem::create_directories(config_file() / "x");
    CliRun on = run_cli({"webui", "on"});
    EXPECT_EQ(on.status, 1);
    // The success lines may be printed only once the save has worked, so a failed one leaves
    // standard output empty.
    EXPECT_EQ(on.out, "");
}

}  // namespace
}  // namespace vorn::test
