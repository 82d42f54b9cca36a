#include "core/os/autostart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/fs/files.hpp"
#include "core/process/run.hpp"
#include "support/temp_home.hpp"

namespace fs = vorn::core::fs;
namespace proc = vorn::core::process;
namespace sys = vorn::core::os;
namespace stdfs = std::filesystem;

namespace {

class AutostartTest : public vorn::test::TempHomeTest {
protected:
    void SetUp() override {
        if (const char* v = ::getenv("XDG_CONFIG_HOME")) saved_ = v;
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }
    std::optional<std::string> saved_;
};

}  // namespace

TEST(DesktopExecArgument, QuotesAndEscapesForTheExecKey) {
    struct Case {
        std::string arg, written;
    };
    const Case cases[] = {
        {"/usr/bin/vorn", "\"/usr/bin/vorn\""},
        {"/a b/vorn", "\"/a b/vorn\""},
        {"/x/$HOME", "\"/x/\\\\$HOME\""},
        {"/x/50%", "\"/x/50%%\""},
        {"/x/a\"b", "\"/x/a\\\\\"b\""},
        {"/x/`id`", "\"/x/\\\\`id\\\\`\""},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
        {"/x/tab\there", "\"/x/tab\\there\""},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::desktop_exec_argument(c.arg), c.written) << c.arg;
}

TEST_F(AutostartTest, TheEntryPassesDesktopFileValidateAndDisablingTwiceSucceeds) {
    for (const std::string name : {"my vorn/$x%", "a\"b`c\\d/vorn"}) {
        const stdfs::path exe = home() / name;
        ASSERT_TRUE(sys::write_autostart_entry(true, exe));
        const stdfs::path entry = home() / ".config" / "autostart" / "vorn.desktop";
        auto text = fs::read_file(entry);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=VORN\nExec=" + sys::desktop_exec_argument(exe.string()) +
                             "\nTerminal=false\n");
        auto check = proc::run({"desktop-file-validate", entry.string()});
        ASSERT_TRUE(check) << check.error().chain();
        EXPECT_EQ(check->exit_code, 0) << check->out.bytes() << check->err.bytes();
        EXPECT_EQ(check->out.bytes() + check->err.bytes(), "") << name;
    }
    EXPECT_TRUE(sys::write_autostart_entry(false, {}));
    EXPECT_FALSE(stdfs::exists(home() / ".config" / "autostart" / "vorn.desktop"));
    EXPECT_TRUE(sys::write_autostart_entry(false, {}));
}

TEST_F(AutostartTest, XdgConfigHomeIsUsedOnlyWhenAbsolute) {
    ::setenv("XDG_CONFIG_HOME", (home() / "xdg").c_str(), 1);
    EXPECT_EQ(*sys::autostart_entry_path(), home() / "xdg" / "autostart" / "vorn.desktop");
    ASSERT_TRUE(sys::write_autostart_entry(true, "/usr/bin/vorn"));
    EXPECT_TRUE(stdfs::exists(home() / "xdg" / "autostart" / "vorn.desktop"));
    for (const char* ignored : {"", "relative/xdg"}) {
        ::setenv("XDG_CONFIG_HOME", ignored, 1);
        EXPECT_EQ(*sys::autostart_entry_path(), home() / ".config" / "autostart" / "vorn.desktop") << ignored;
    }
}

TEST_F(AutostartTest, AFailedWriteOrRemovalIsReported) {
    // A folder where the file belongs can be neither replaced nor removed as a file.
    stdfs::create_directories(home() / ".config" / "autostart" / "vorn.desktop" / "x");
    for (bool enabled : {true, false}) {
        auto r = sys::write_autostart_entry(enabled, "/usr/bin/vorn");
        ASSERT_FALSE(r) << enabled;
        EXPECT_EQ(r.error().message, "开机启动注册失败");
        EXPECT_FALSE(r.error().causes.empty());
    }
}
