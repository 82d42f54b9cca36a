// The command table: names, argument texts, a body that outlives its caller, and the check
// build's refusal of file work on an I/O thread.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

#include "commands/app_commands.hpp"
#include "commands/command_fixture.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/files.hpp"
#include "core/runtime.hpp"

namespace vorn::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// all_commands() already holds the app commands, so registering them a second time at the end has
// to throw std::logic_error: a name that is taken is refused, not replaced.
TEST(CommandRegistry, NamesAreExactAndTheAppCommandsAreThere) {
    commands::CommandRegistry registry = vorn::app::all_commands();
    for (const char* name : {"start_gateway", "stop_gateway", "get_status", "fetch_local_models",
                             "update_gateway_settings"})
        EXPECT_NE(registry.find(name), nullptr) << name;
    // Lookup neither folds case nor trims: one capital letter or one trailing space is a different
    // name.
    EXPECT_EQ(registry.find("Start_gateway"), nullptr);
    EXPECT_EQ(registry.find("start_gateway "), nullptr);
    const auto* command = registry.find("update_gateway_settings");
    // The assertions here stop the test before a null command is dereferenced or params[0] is read
    // from an empty list.
    ASSERT_NE(command, nullptr);
    ASSERT_EQ(command->params.size(), 1u);
    EXPECT_EQ(command->params[0].key, "input");
    EXPECT_TRUE(command->params[0].required);
    EXPECT_FALSE(command->desktop_only);
    EXPECT_THROW(commands::register_app_commands(registry), std::logic_error);
}

// Both ways of starting a command report an unknown name apart from a failed one: start_command
// returns false and drops the callback, and invoke_command gives an empty optional, where a failed
// body gives a filled one holding an error.
TEST(CommandRegistry, UnknownNameIsNotStarted) {
    CommandFixture f;
    bool called = false;
    commands::CommandCall call{f.app, nullptr};
    EXPECT_FALSE(commands::start_command(f.registry, call, "Start_gateway", core::json::Value::object(),
                                         [&](commands::CommandOutcome) { called = true; }));
    auto outcome = f.runtime.block_on(
        commands::invoke_command(f.registry, call, "Start_gateway", core::json::Value::object()));
    EXPECT_FALSE(outcome.has_value());
    EXPECT_FALSE(called);
}

TEST(CommandRegistry, ArgumentTexts) {
    CommandFixture f;
    // The file's bytes before any call. Each refused call is compared with them, so a command that
    // saved before checking its arguments would show up here.
    const std::string before = *core::fs::read_file(f.app.config_file);
    struct Case {
        const char* args;
        std::string expected;  // an error text, or "" for success
    };
    // The cases pin down how far a call gets. Arguments that are neither an object nor null are
    // refused first, then a missing parameter, then a bad value. A null in place of the whole
    // object counts as no arguments, so `input` is missing, but a null `input` is present and has
    // the wrong type. 70000 is an integer above the u16 limit of 65535, so it is an invalid value,
    // not an invalid type.
    const Case cases[] = {
        {"{}", "error: 命令 update_gateway_settings 缺少参数 input"},
        {R"({"input":{"port":"x"}})",
         "error: 命令 update_gateway_settings 的参数 input 无效：invalid type: string \"x\", expected u16"},
        {R"({"input":{"port":70000}})",
         "error: 命令 update_gateway_settings 的参数 input 无效：invalid value: integer `70000`, expected u16"},
        {R"({"input":null})",
         "error: 命令 update_gateway_settings 的参数 input 无效：invalid type: null, expected struct GatewaySettingsInput"},
        {"[1]", "error: 命令 update_gateway_settings 的参数必须是 JSON 对象"},
        {R"("input")", "error: 命令 update_gateway_settings 的参数必须是 JSON 对象"},
        {"null", "error: 命令 update_gateway_settings 缺少参数 input"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.answer("update_gateway_settings", c.args), c.expected) << c.args;
        EXPECT_EQ(*core::fs::read_file(f.app.config_file), before) << c.args;
        // The successful call below turns this flag on, so it has to be off until then for that
        // check to prove anything.
        EXPECT_TRUE(f.app.config_copy().port_fallback_enabled == false) << c.args;
    }
    // `runtime`, `app` and members no parameter names are ignored.
    auto ok = f.invoke("update_gateway_settings",
                       R"({"runtime":{"x":1},"app":"window","extra":[1,2],"input":{"portFallbackEnabled":true,"nope":1}})");
    // The streamed ok.error() is evaluated only if the assertion fails, so a successful result is
    // not asked for its error.
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_TRUE(f.app.config_copy().port_fallback_enabled);
}

TEST(CommandRegistry, OptionalParametersTreatNullAsAbsent) {
    CommandFixture f;
    commands::CommandRegistry registry;
    // The descriptors after the body match its parameters by position, following the CommandCall:
    // "name" fills the string, "count" the optional number. The returned string is written as
    // JSON, which is why the expected texts carry quotes.
    registry.add(
        "echo",
        [](commands::CommandCall, std::string name, std::optional<std::uint32_t> count)
            -> asio::awaitable<core::Result<std::string>> {
            co_return name + ":" + (count ? std::to_string(*count) : std::string("none"));
        },
        commands::arg<std::string>("name"), commands::opt<std::uint32_t>("count"));
    auto run = [&](std::string_view args) {
        commands::CommandCall call{f.app, nullptr};
        auto parsed = core::json::parse(args);
        auto out = f.runtime.block_on(commands::invoke_command(registry, call, "echo", *parsed));
        // There are two layers to unwrap: `out` is filled because "echo" is registered, and `*out`
        // then holds either the JSON value or the error text.
        return *out ? core::json::write(**out) : "error: " + out->error();
    };
    EXPECT_EQ(run(R"({"name":"a"})"), "\"a:none\"");
    EXPECT_EQ(run(R"({"name":"a","count":null})"), "\"a:none\"");
    EXPECT_EQ(run(R"({"name":"a","count":3})"), "\"a:3\"");
    // Both parameters are wrong here, and the answer names the first one declared: `name` is
    // missing before the -1 in `count` matters.
    EXPECT_EQ(run(R"({"count":-1})"), "error: 命令 echo 缺少参数 name");
    EXPECT_EQ(run(R"({"name":"a","count":-1})"),
              "error: 命令 echo 的参数 count 无效：invalid value: integer `-1`, expected u32");
}

// A body whose caller gave up still ends its work: the wait of the caller is cancelled, the
// body is not.
TEST(CommandRegistry, BodyOutlivesACancelledCaller) {
    CommandFixture f;
    auto release = std::make_shared<std::atomic<bool>>(false);
    const auto target = f.home.path() / "late.txt";
    commands::CommandRegistry registry;
    // The body waits in 10 ms sleeps so its thread stays free, and hands the write to the blocking
    // pool. A coroutine lambda's captures live in the closure, not in the coroutine frame, so the
    // closure has to outlast the running body.
    registry.add("slow_write", [release, target](commands::CommandCall call) -> asio::awaitable<core::Status> {
        while (!release->load()) co_await core::sleep_for(std::chrono::milliseconds(10));
        co_return co_await call.runtime.runtime().run_blocking([&] { return core::fs::write_atomic(target, "done"); });
    });

    commands::CommandCall call{f.app, nullptr};
    auto caller = [&]() -> asio::awaitable<bool> {
        auto invoked = commands::invoke_command(registry, call, "slow_write", core::json::Value::object());
        auto timeout = core::sleep_for(std::chrono::milliseconds(50));
        // `||` ends with the first operand to succeed and cancels the other. Index 1 is the
        // timeout, which has to win after 50 ms because nothing has set `release` yet.
        auto first = co_await (std::move(invoked) || std::move(timeout));
        co_return first.index() == 1;
    };
    EXPECT_TRUE(f.runtime.block_on(caller()));  // the caller left before the body ended
    EXPECT_FALSE(std::filesystem::exists(target));
    release->store(true);
    // Nobody awaits the body any more, so its end can only be seen by polling for the file.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(target); }));
    EXPECT_EQ(*core::fs::read_file(target), "done");

    // The callback form gets exactly one outcome.
    std::atomic<int> outcomes{0};
    // `release` is still true, so this second run goes straight to the write. Null arguments are
    // enough for a body that takes no parameters.
    ASSERT_TRUE(commands::start_command(registry, call, "slow_write", core::json::Value(nullptr),
                                        [&](commands::CommandOutcome o) {
                                            EXPECT_TRUE(o.has_value());
                                            ++outcomes;
                                        }));
    EXPECT_TRUE(eventually([&] { return outcomes.load() == 1; }));
    // The wait above returns as soon as the count reaches 1; this pause gives a second, unwanted
    // callback time to arrive before the count is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(outcomes.load(), 1);
}

// An exception leaving the body becomes an ordinary error outcome, its what() text placed after
// the command's name, so the outer optional is filled and only the inner result fails.
TEST(CommandRegistry, ABodyThatThrowsAnswersItsText) {
    CommandFixture f;
    commands::CommandRegistry registry;
    registry.add("boom", [](commands::CommandCall) -> asio::awaitable<core::Status> {
        throw std::runtime_error("kaputt");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would happen
        // when the body is called, not when it is awaited.
        co_return core::ok();
    });
    commands::CommandCall call{f.app, nullptr};
    auto out = f.runtime.block_on(commands::invoke_command(registry, call, "boom", core::json::Value::object()));
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error(), "命令 boom 执行失败：kaputt");
}

// A command body that reads a file right on its I/O thread.
void read_on_io_thread() {
    CommandFixture f;
    commands::CommandRegistry registry;
    const auto file = f.app.config_file;
    registry.add("read_here", [file](commands::CommandCall) -> asio::awaitable<core::Result<std::string>> {
        // Called directly in the coroutine, without the run_blocking that slow_write uses, so the
        // read happens on the thread that runs the body.
        co_return core::fs::read_file(file);
    });
    commands::CommandCall call{f.app, nullptr};
    (void)f.runtime.block_on(commands::invoke_command(registry, call, "read_here", core::json::Value::object()));
}

// File work inside a body but off the blocking pool stalls every connection of its thread: the
// check build stops the program at once.
TEST(CommandRegistryDeathTest, FileReadOnAnIoThreadDiesInTheCheckBuild) {
#ifndef VORN_BLOCKING_GUARD
    GTEST_SKIP() << "only the check build refuses blocking calls";
#else
    // The threadsafe style runs the test binary again for the child instead of only forking, since
    // a fork copies just the calling thread. The runtime and its threads are created inside the
    // death statement, so they exist only in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(read_on_io_thread(), "blocking call on an I/O thread: fs::read_file");
#endif
}

}  // namespace
}  // namespace vorn::test
