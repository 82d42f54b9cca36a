/*
 * Stores commands by name with their access settings and runs them as tasks on the runtime's I/O
 * threads. Registration comes first: add returns a CommandSpec whose chained calls write straight
 * into the stored entry. Later start_command, invoke_command and invoke_web_command look an entry
 * up and go through start_handler and run_command; they differ in how the outcome comes back,
 * through a callback or an awaited channel. They do not consult local_only, the desktop permission
 * or the web rule, so applying those is up to the caller.
 */
#include "commands/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/log/log.hpp"
#include "core/runtime.hpp"

namespace vorn::commands {

namespace detail {

std::string not_object_text(std::string_view command) {
    return fmt::format("命令 {} 的参数必须是 JSON 对象", command);
}

std::string missing_text(std::string_view command, std::string_view key) {
    return fmt::format("命令 {} 缺少参数 {}", command, key);
}

std::string invalid_text(std::string_view command, std::string_view key, std::string_view why) {
    return fmt::format("命令 {} 的参数 {} 无效：{}", command, key, why);
}

// Null means the key is absent or `args` is no object; a key given as JSON null still yields a
// pointer, so the two can be told apart. With a repeated key the first wins. The pointer is valid
// only as long as `args`.
const core::json::Value* find_argument(const core::json::Value& args, std::string_view key) {
    const auto* o = args.if_object();
    if (!o) return nullptr;
    for (const auto& m : *o)
        if (m.key == key) return &m.value;
    return nullptr;
}

}  // namespace detail

CommandSpec& CommandSpec::web(std::vector<web::Param> params, web::Rule rule) {
    // Replaces the whole web access, so a second call drops what the first one set. A command that
    // never gets here stays unknown to invoke_web_command.
    entry_->web = WebAccess{std::move(params), rule, {}};
    return *this;
}

CommandSpec& CommandSpec::local_only() {
    entry_->local_only = true;
    return *this;
}

CommandSpec& CommandSpec::desktop(std::string_view permission) {
    entry_->desktop_permission = std::string(permission);
    return *this;
}

CommandSpec& CommandSpec::desktop_own() {
    // For instance quick_gateway_chat becomes allow-quick-gateway-chat.
    std::string permission = "allow-" + entry_->name;
    std::replace(permission.begin(), permission.end(), '_', '-');
    entry_->desktop_permission = std::move(permission);
    return *this;
}

CommandSpec CommandRegistry::add(CommandEntry entry) {
    if (!entry.handler) throw std::logic_error("command without a handler: " + entry.name);
    // Copied first because `entry` is moved from in the next line and the name is still needed for
    // the error text.
    std::string name = entry.name;
    auto [it, inserted] = commands_.emplace(name, std::move(entry));
    if (!inserted) throw std::logic_error("command registered twice: " + name);
    // Both order_ and the returned CommandSpec keep the address of the stored entry, so commands_
    // must be a container that does not move its elements when it grows.
    order_.push_back(&it->second);
    return CommandSpec(it->second);
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

// The names come in the order of commands_, not in the order of registration that order_ keeps.
std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, entry] : commands_) out.push_back(name);
    return out;
}

namespace {

// The body as its own task: the arguments checked, the handler awaited, every exception
// turned into the command's error text.
asio::awaitable<CommandOutcome> run_command(CommandHandler handler, std::string name, CommandCall call,
                                            core::json::Value args) {
    // A caller without arguments may pass null; it counts as {}, while an array, text or number is
    // refused before the handler runs.
    if (args.is_null()) args = core::json::Value(core::json::Object{});
    if (!args.is_object()) co_return std::unexpected(detail::not_object_text(name));
    try {
        // What another process saved since is taken in first, so no command works on a stale
        // copy of the settings.
        co_await refresh_app_config(call.runtime);
        auto task = handler(std::move(call), std::move(args));
        co_return co_await std::move(task);
    } catch (const std::exception& e) {
        core::log::warn(commands_log_target, "command failed", {{"command", name}, {"error", e.what()}});
        co_return std::unexpected(fmt::format("命令 {} 执行失败：{}", name, e.what()));
    }
}

// The handler as its own task on the I/O threads; `done` gets its one outcome.
void start_handler(const CommandEntry* entry, const CommandHandler& handler, CommandCall call, core::json::Value args,
                   std::function<void(CommandOutcome)> done) {
    auto& io = call.runtime.runtime().io();
    // run_command takes its parameters by value: this function returns without waiting, so the
    // task must own what it uses.
    auto task = run_command(handler, entry->name, std::move(call), std::move(args));
    std::string command = entry->name;
    asio::co_spawn(io, std::move(task),
                   [done = std::move(done), command](std::exception_ptr error, CommandOutcome outcome) {
                       if (error) {
                           // run_command catches what its body throws; only a broken task lands here.
                           outcome = std::unexpected(fmt::format("命令 {} 执行失败", command));
                       }
                       if (done) done(std::move(outcome));
                   });
}

// Awaits the handler's one outcome; the handler runs on when the caller is cancelled.
asio::awaitable<CommandOutcome> await_handler(const CommandEntry* entry, const CommandHandler& handler,
                                              CommandCall call, core::json::Value args) {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, CommandOutcome)>;
    // Room for one outcome lets try_send succeed even when the receive below has not started yet.
    // The callback shares ownership, so the channel also outlives a cancelled caller.
    auto channel = std::make_shared<Channel>(call.runtime.runtime().io(), 1);
    std::function<void(CommandOutcome)> done = [channel](CommandOutcome outcome) {
        channel->try_send(boost::system::error_code{}, std::move(outcome));
    };
    start_handler(entry, handler, std::move(call), std::move(args), std::move(done));
    CommandOutcome outcome = co_await channel->async_receive(asio::use_awaitable);
    co_return outcome;
}

}  // namespace

bool start_command(const CommandRegistry& registry, CommandCall call, std::string_view name,
                   core::json::Value args, std::function<void(CommandOutcome)> done) {
    const CommandEntry* entry = registry.find(name);
    // With an unknown name `done` is dropped uncalled; the return value is the only sign.
    if (!entry) return false;
    start_handler(entry, entry->handler, std::move(call), std::move(args), std::move(done));
    return true;
}

asio::awaitable<std::optional<CommandOutcome>> invoke_command(const CommandRegistry& registry, CommandCall call,
                                                              std::string name, core::json::Value args) {
    const CommandEntry* entry = registry.find(name);
    // nullopt says there is no such command; a command that ran and failed gives a set optional
    // holding the error.
    if (!entry) co_return std::nullopt;
    co_return co_await await_handler(entry, entry->handler, std::move(call), std::move(args));
}

asio::awaitable<std::optional<CommandOutcome>> invoke_web_command(const CommandRegistry& registry, CommandCall call,
                                                                  std::string name, core::json::Value args) {
    const CommandEntry* entry = registry.find(name);
    if (!entry || !entry->web) co_return std::nullopt;
    // A handler set for the web takes precedence; otherwise the common one serves web calls as
    // well.
    const CommandHandler& handler = entry->web->handler ? entry->web->handler : entry->handler;
    co_return co_await await_handler(entry, handler, std::move(call), std::move(args));
}

}  // namespace vorn::commands
