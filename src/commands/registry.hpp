#pragma once
// The one command table. A command has an exact (case-sensitive) name, its parameters in
// declaration order (key, required or optional), a desktop-only flag and a handler, and what
// every front end needs to know of it: the web's argument form (absent: not offered to the
// web), whether other machines are refused it, and the desktop permission that allows it
// (none: not offered to the desktop windows). The desktop bridge and its allow-list, the web
// interface's command route and its local-only refusals, and `vorn-cli` are built from here.
//
// Each subsystem registers its commands with one `register_…_commands(CommandRegistry&)` in
// its own folder; `vorn::app::register_all_commands` calls every one of them.
//
// Registering a typed command:
//
//   registry.add("update_gateway_settings",
//                [](CommandCall call, routing::GatewaySettingsInput input)
//                    -> asio::awaitable<core::Result<core::json::Value>> { ... },
//                arg<routing::GatewaySettingsInput>("input"))
//       .web({web::input<routing::GatewaySettingsInput>()})
//       .desktop_own();
//
// The parameters are read by the record codec (`arg<T>` required, `opt<T>` optional and
// handed over as std::optional<T>); the body answers Result<R> (Status for no value), and R is
// written by the record writer in declared order (no value is null). The body's error is
// answered by its outer message.
//
// Argument texts, read in declaration order, the first failure ending the call before the
// body runs: `null` counts as `{}`; another non-object is "命令 {name} 的参数必须是 JSON 对象";
// a missing required key "命令 {name} 缺少参数 {key}"; a value that does not read
// "命令 {name} 的参数 {key} 无效：{reader's message}". Absent and null are the same for an
// optional parameter; `runtime`, `app` and members no parameter names are ignored.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/host.hpp"
#include "commands/runtime.hpp"
#include "commands/web_form.hpp"
#include "core/json/value.hpp"
#include "core/record/record.hpp"
#include "core/result.hpp"

namespace vorn::commands {

namespace asio = boost::asio;

// Who calls: the runtime always, the desktop host on the desktop path only.
struct CommandCall {
    AppRuntime runtime;
    std::shared_ptr<AppHost> host;
};

// A command's one answer: its JSON value, or the error text shown to the user.
using CommandOutcome = std::expected<core::json::Value, std::string>;

// A handler gets the arguments as an object (null already turned into {}).
using CommandHandler = std::function<asio::awaitable<CommandOutcome>(CommandCall, core::json::Value)>;

struct CommandParam {
    std::string key;
    bool required = true;
};

// How the web interface reaches a command.
struct WebAccess {
    std::vector<web::Param> params;  // read into the registry's keys, in this order
    web::Rule rule = web::Rule::Forward;
    // The web's own body, where its answer is not the command's (unset: the command's).
    CommandHandler handler;
};

struct CommandEntry {
    std::string name;
    std::vector<CommandParam> params;
    bool desktop_only = false;
    CommandHandler handler;
    std::optional<WebAccess> web;
    // Writes this machine's shell environment, client files, launch commands or skill
    // folders, or reads a file by path: refused to other machines.
    bool local_only = false;
    // The desktop permission whose holders may call it; empty: no desktop window may.
    std::string desktop_permission;
};

// ---- typed parameters ----

template <class T>
struct Arg {
    using Type = T;
    static constexpr bool required = true;
    std::string_view key;
};

template <class T>
struct OptArg {
    using Type = std::optional<T>;
    static constexpr bool required = false;
    std::string_view key;
};

template <class T>
constexpr Arg<T> arg(std::string_view key) {
    return Arg<T>{key};
}
template <class T>
constexpr OptArg<T> opt(std::string_view key) {
    return OptArg<T>{key};
}

namespace detail {

std::string not_object_text(std::string_view command);
std::string missing_text(std::string_view command, std::string_view key);
std::string invalid_text(std::string_view command, std::string_view key, std::string_view why);
// The member `key` of an arguments object (the first one), or null when absent.
const core::json::Value* find_argument(const core::json::Value& args, std::string_view key);

template <class P>
bool read_param(const std::string& command, const P& param, const core::json::Value& args,
                typename P::Type& out, std::string& error) {
    const core::json::Value* v = find_argument(args, param.key);
    if constexpr (P::required) {
        if (!v) {
            error = missing_text(command, param.key);
            return false;
        }
        auto read = core::record::from_value<typename P::Type>(*v);
        if (!read) {
            error = invalid_text(command, param.key, read.error().message);
            return false;
        }
        out = std::move(*read);
    } else {
        if (!v || v->is_null()) {
            out.reset();
            return true;
        }
        auto read = core::record::from_value<typename P::Type::value_type>(*v);
        if (!read) {
            error = invalid_text(command, param.key, read.error().message);
            return false;
        }
        out = std::move(*read);
    }
    return true;
}

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<core::Result<T>> {
    static core::json::Value write(const T& v) { return core::record::to_value(v); }
};

template <class Body, class... P>
asio::awaitable<CommandOutcome> run_typed(std::string name, Body body, std::tuple<P...> params, CommandCall call,
                                          core::json::Value args) {
    std::tuple<typename P::Type...> values;
    std::string error;
    bool ok = std::apply(
        [&](const P&... p) {
            return std::apply(
                [&](typename P::Type&... v) { return (... && read_param(name, p, args, v, error)); }, values);
        },
        params);
    if (!ok) co_return std::unexpected(std::move(error));
    auto task = std::apply([&](typename P::Type&... v) { return body(call, std::move(v)...); }, values);
    auto result = co_await std::move(task);
    if (!result) co_return std::unexpected(std::move(result.error().message));
    using R = std::remove_cvref_t<decltype(result)>;
    if constexpr (std::is_same_v<R, core::Status>) {
        co_return core::json::Value(nullptr);
    } else {
        co_return ResultValue<R>::write(*result);
    }
}

}  // namespace detail

namespace detail {

template <class Body, class... P>
CommandHandler typed_handler(std::string name, Body body, P... params) {
    return [name = std::move(name), body = std::move(body), all = std::tuple<P...>{params...}](
               CommandCall call, core::json::Value args) {
        return run_typed(name, body, all, std::move(call), std::move(args));
    };
}

}  // namespace detail

// What a registration adds to its command, written beside it.
class CommandSpec {
public:
    explicit CommandSpec(CommandEntry& entry) : entry_(&entry) {}

    // Offered to the web interface with these argument forms.
    CommandSpec& web(std::vector<web::Param> params = {}, web::Rule rule = web::Rule::Forward);
    // Offered to the web interface, which answers by its own typed body instead.
    template <class Body, class... P>
    CommandSpec& web_answer(Body body, P... params) {
        web();
        entry_->web->handler = detail::typed_handler(entry_->name, std::move(body), params...);
        return *this;
    }
    // Refused to other machines.
    CommandSpec& local_only();
    // Allowed to the desktop windows that hold `permission`.
    CommandSpec& desktop(std::string_view permission);
    // The same by a permission of its own: "allow-" and the name with '-' for '_'.
    CommandSpec& desktop_own();

private:
    CommandEntry* entry_;
};

class CommandRegistry {
public:
    // Adds a command; a name given twice is a programming error (std::logic_error).
    CommandSpec add(CommandEntry entry);

    // Adds a typed command (see the header comment).
    template <class Body, class... P>
    CommandSpec add(std::string name, Body body, P... params) {
        return add_typed(std::move(name), false, std::move(body), params...);
    }
    // The same for a command of the desktop path only.
    template <class Body, class... P>
    CommandSpec add_desktop(std::string name, Body body, P... params) {
        return add_typed(std::move(name), true, std::move(body), params...);
    }

    [[nodiscard]] const CommandEntry* find(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> names() const;
    [[nodiscard]] std::size_t size() const { return commands_.size(); }
    // Every entry in the order registered.
    [[nodiscard]] const std::vector<const CommandEntry*>& entries() const { return order_; }

private:
    template <class Body, class... P>
    CommandSpec add_typed(std::string name, bool desktop_only, Body body, P... params) {
        CommandEntry entry;
        entry.name = name;
        (entry.params.push_back(CommandParam{std::string(params.key), P::required}), ...);
        entry.desktop_only = desktop_only;
        entry.handler = detail::typed_handler(std::move(name), std::move(body), params...);
        return add(std::move(entry));
    }

    std::map<std::string, CommandEntry, std::less<>> commands_;
    std::vector<const CommandEntry*> order_;
};

// Starts a command: false for an unknown name (the caller words it). Otherwise the arguments
// are read and the body runs as its own task on the runtime's I/O threads; `done` gets exactly
// one outcome, also when the caller has gone away meanwhile (nothing cancels the body).
bool start_command(const CommandRegistry& registry, CommandCall call, std::string_view name,
                   core::json::Value args, std::function<void(CommandOutcome)> done);

// The awaitable form: nothing for an unknown name, else the outcome. Cancelling the caller
// stops its wait only; the body runs on to its end.
asio::awaitable<std::optional<CommandOutcome>> invoke_command(const CommandRegistry& registry, CommandCall call,
                                                              std::string name, core::json::Value args);

// The web interface's form of the same: the entry's web body when it has one, else its
// command's; nothing for a name the web is not offered.
asio::awaitable<std::optional<CommandOutcome>> invoke_web_command(const CommandRegistry& registry, CommandCall call,
                                                                  std::string name, core::json::Value args);

}  // namespace vorn::commands
