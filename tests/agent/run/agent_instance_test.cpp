// Two agent instances of one process: each has its own stop, its own run count and its own
// lock; a stop flag handed in from outside is the one the instance raises and its runs watch.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "agent/run/agent_instance.hpp"
#include "agent/state/place_ops.hpp"
#include "support/temp_home.hpp"

namespace {

using vorn::agent::AgentInstance;

class AgentInstances : public vorn::test::TempHomeTest {};

TEST_F(AgentInstances, NeitherSeesTheOthersStopRunsOrLock) {
    AgentInstance a;
    AgentInstance b;
    {
        const AgentInstance::Run one(a);
        const AgentInstance::Run two(a);
        EXPECT_EQ(a.runs(), 2);
        EXPECT_EQ(b.runs(), 0);
        b.stop_and_wait();  // b has no run to wait for
        EXPECT_TRUE(b.stop_flag());
        EXPECT_FALSE(a.stop_flag());
        EXPECT_EQ(a.runs(), 2);
    }
    EXPECT_EQ(a.runs(), 0);
    a.stop();
    EXPECT_TRUE(a.stop_flag());

    // A holder that failed makes its own instance's lock unusable, not the other's.
    EXPECT_THROW(a.lock().with(config_dir(), []() -> vorn::core::Status { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_FALSE(a.lock().usable());
    EXPECT_TRUE(b.lock().usable());
    auto status = vorn::agent::me_status(config_dir(), b.lock());
    ASSERT_TRUE(status) << status.error().message;
    auto refused = vorn::agent::me_status(config_dir(), a.lock());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "会话忙");
}

TEST_F(AgentInstances, AStopFlagFromOutsideIsTheOneRaised) {
    std::atomic<bool> outside{false};
    AgentInstance agent(outside);
    EXPECT_EQ(&agent.stop_flag(), &outside);  // what its runs watch
    agent.stop();
    EXPECT_TRUE(outside);
    AgentInstance other;
    other.stop();
    EXPECT_TRUE(other.stop_flag());
    outside = false;
    EXPECT_TRUE(other.stop_flag());
}

}  // namespace
