// The error report the program prints on standard error.

#include <gtest/gtest.h>

#include "cli/program.hpp"

namespace vorn::cli {
namespace {

TEST(CliErrorReport, CausesAreIndentedOrNumbered) {
    struct Case {
        core::Error error;
        std::string expected;
    };
    std::vector<std::string> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back("c" + std::to_string(i));
    const std::vector<Case> cases = {
        {core::Error("配置文件格式错误"), "Error: 配置文件格式错误\n"},
        {core::Error("无法创建配置目录 /x", {"Not a directory (os error 20)"}),
         "Error: 无法创建配置目录 /x\n\nCaused by:\n    Not a directory (os error 20)\n"},
        {core::Error("outer", {"first", "second"}), "Error: outer\n\nCaused by:\n    0: first\n    1: second\n"},
        {core::Error("outer", {"line one\nline two"}), "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {core::Error("outer", {"a\nb", "c"}), "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
        {core::Error("outer", eleven),
         "Error: outer\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
         "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_report(c.error), c.expected);
}

TEST(CliErrorReport, WrappingKeepsTheCauseChainInOrder) {
    core::Error inner("Not a directory (os error 20)");
    core::Error outer = inner.wrap("a").wrap("b");
    EXPECT_EQ(error_report(outer), "Error: b\n\nCaused by:\n    0: a\n    1: Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace vorn::cli
