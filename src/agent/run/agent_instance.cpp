/*
 * Raises the stop flag, then polls the run count, 250 times 20 ms at most.
 */
#include "agent/run/agent_instance.hpp"

#include <chrono>
#include <thread>

namespace vorn::agent {

void AgentInstance::stop_and_wait() {
    stop();
    for (int i = 0; i < 250 && runs() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace vorn::agent
