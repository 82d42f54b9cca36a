// The file error messages: one table, the full path in each message, the cause kept, and a
// success passed through.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"

namespace fs = vorn::core::fs;

TEST(FileErrors, EveryTemplateNamesThePathAndKeepsTheCause) {
    const std::filesystem::path missing = std::filesystem::temp_directory_path() / "vorn-file-errors-none" / "x.json";
    std::set<std::string> seen;
    for (std::size_t i = 0; i < fs::file_message_count; ++i) {
        const auto message = static_cast<fs::FileMessage>(i);
        auto failed = fs::with_file_message(fs::read_file(missing), message, missing);
        ASSERT_FALSE(failed.has_value());
        const std::string& text = failed.error().message;
        std::string expected(fs::file_message_template(message));
        expected.replace(expected.find("{}"), 2, missing.string());
        EXPECT_EQ(text, expected);
        ASSERT_EQ(failed.error().causes.size(), 1u) << text;
        EXPECT_NE(failed.error().causes[0].find("os error 2"), std::string::npos) << failed.error().causes[0];
        EXPECT_TRUE(seen.insert(std::string(fs::file_message_template(message))).second) << text;
    }
    EXPECT_EQ(fs::file_message(fs::FileMessage::SaveSession, "/a/quick-chat.json"), "无法保存会话 /a/quick-chat.json");
    EXPECT_EQ(fs::file_message(fs::FileMessage::TomlInvalid, "/c/config.toml"),
              "/c/config.toml 不是合法 TOML，已中止写入以免覆盖原文件");
}

TEST(FileErrors, ASuccessPassesUnchanged) {
    vorn::core::Result<int> ok = 7;
    auto passed = fs::with_file_message(std::move(ok), fs::FileMessage::Write, "/x");
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ(*passed, 7);
}
