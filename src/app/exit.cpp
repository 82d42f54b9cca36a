#include "app/exit.hpp"

#include <future>

#include "app/quit.hpp"
#include "core/log/files.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"

namespace vorn::app {

namespace {

constexpr std::string_view app_target = "vorn_lib::app";

}  // namespace

std::shared_ptr<gateway::ServiceLoop> start_log_cleanup(commands::AppRuntime& runtime, core::time::Clock& clock) {
    commands::AppRuntime rt = runtime;
    auto loop = gateway::ServiceLoop::start(
        runtime.runtime(),
        [rt](gateway::ServiceLoop& self) -> boost::asio::awaitable<void> {
            while (true) {
                std::uint32_t days = rt.config->read().log_retention_days;
                core::time::Clock& on = self.clock();
                auto sweep = [&] { return core::log::cleanup_old_logs(rt.log_file, days, on); };
                co_await rt.runtime().run_blocking(sweep);
                self.cycle_done();
                if (!co_await self.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(log_sweep_interval))) {
                    co_return;
                }
            }
        },
        clock);
    commands::keep_loop(runtime, loop);
    return loop;
}

void stop_webui_on_exit(commands::AppRuntime& runtime, std::chrono::milliseconds limit) {
    commands::WebUiSlot& slot = runtime.shared->web_ui;
    std::unique_lock lock(slot.lock, std::defer_lock);
    if (!lock.try_lock_for(limit)) {
        core::log::warn(app_target, "WebUI stop timed out on exit; continuing process teardown");
        return;
    }
    std::optional<commands::WebUiHandle> handle = std::move(slot.server);
    slot.server.reset();
    if (!handle) return;
    handle->stop();
    core::log::info(app_target, "WebUI 已随进程退出停止");
}

void quit_cleanup_on_exit(commands::AppRuntime& runtime, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    runtime.runtime().spawn([](commands::AppRuntime rt, std::shared_ptr<std::promise<void>> done) -> boost::asio::awaitable<void> {
        co_await quit_cleanup_as_configured(rt);
        done->set_value();
    }(runtime, done));
    if (finished.wait_for(limit) != std::future_status::ready)
        core::log::warn(commands::commands_log_target, "quit cleanup timed out after 3s; exiting anyway");
}

}  // namespace vorn::app
