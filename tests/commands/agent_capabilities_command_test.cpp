// list_agent_capabilities through the command table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/command_fixture.hpp"

namespace vorn::test {
namespace {

TEST(AgentCapabilitiesCommand, AnswersTheCatalogue) {
    std::ifstream in(std::filesystem::path(VORN_SOURCE_DIR) / "tests/store/golden/agent_capabilities.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string expected = buffer.str();
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    CommandFixture f;
    EXPECT_EQ(f.answer("list_agent_capabilities"), expected);
    EXPECT_EQ(f.answer("list_agent_capabilities", R"({"x":1})"), expected);
}

}  // namespace
}  // namespace vorn::test
