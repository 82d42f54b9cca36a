#include "webui/dispatcher.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "commands/registry.hpp"
#include "core/record/record.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"

namespace vorn::webui {

namespace {

using core::json::Value;

using commands::web::Form;
using commands::web::Param;
using commands::web::Rule;
using commands::web::Type;

// The entry the web offers under `name`.
const commands::CommandEntry* find_row(const commands::CommandRegistry& registry, std::string_view name) {
    const commands::CommandEntry* entry = registry.find(name);
    return entry && entry->web ? entry : nullptr;
}

// ---- reading ----

std::string aliases_text(const std::vector<std::string_view>& aliases) {
    std::string out;
    for (std::string_view a : aliases) {
        if (!out.empty()) out += '/';
        out += a;
    }
    return out;
}

std::string format_error(std::string_view why) { return "参数格式错误: " + std::string(why); }

template <class T>
std::expected<Value, std::string> read_as(const Value& v) {
    auto read = core::record::from_value<T>(v);
    if (!read) return std::unexpected(format_error(read.error().message));
    return core::record::to_value(*read);
}

// A value of the parameter's type, as the registry is handed it.
std::expected<Value, std::string> read_typed(const Value& v, const Param& p) {
    switch (p.type) {
        case Type::Text: return read_as<std::string>(v);
        case Type::Bool: return read_as<bool>(v);
        case Type::I32: return read_as<std::int32_t>(v);
        case Type::Count: return read_as<std::uint64_t>(v);
        case Type::Texts: return read_as<std::vector<std::string>>(v);
        case Type::Record:
        case Type::Records:
            // Checked by the record's own reader; the command reads it again by the same one.
            if (auto why = p.check(v)) return std::unexpected(format_error(*why));
            return v;
    }
    return v;
}

const Value* first_present(const Value& args, const std::vector<std::string_view>& aliases) {
    if (!args.is_object()) return nullptr;
    for (std::string_view a : aliases)
        if (const Value* v = args.find(a)) return v;
    return nullptr;
}

// The payload of a whole argument: `arg`, else `value`, else an object's only member, else
// the arguments themselves.
const Value& whole_payload(const Value& args) {
    if (const core::json::Object* members = args.if_object()) {
        if (const Value* v = args.find("arg")) return *v;
        if (const Value* v = args.find("value")) return *v;
        if (members->size() == 1) return members->front().value;
    }
    return args;
}

// The parameter's value; nullopt for an absent optional one.
std::expected<std::optional<Value>, std::string> read_param(const Param& p, const Value& args) {
    switch (p.form) {
        case Form::Keyed: {
            const Value* v = first_present(args, p.aliases);
            if (!v) return std::unexpected("缺少参数: " + aliases_text(p.aliases));
            return read_typed(*v, p);
        }
        case Form::Optional: {
            const Value* v = first_present(args, p.aliases);
            if (!v || v->is_null()) return std::optional<Value>{};
            return read_typed(*v, p);
        }
        case Form::Whole: return read_typed(whole_payload(args), p);
        case Form::WholeOptional: {
            const Value& v = whole_payload(args);
            if (v.is_null()) return std::optional<Value>{};
            return read_typed(v, p);
        }
    }
    return std::optional<Value>{};
}

// ---- the rows' own rules ----

// The registry's arguments for the row, or the first argument's failure.
std::expected<Value, std::string> registry_arguments(const commands::WebAccess& row, const Value& args) {
    Value out = Value::object();
    if (row.rule == Rule::FreeModel) {
        // `model` as a text, else the whole argument as text.
        if (const Value* m = first_present(args, {"model"}); m && m->is_string()) {
            out.set("model", *m);
            return out;
        }
    }
    for (const Param& p : row.params) {
        auto read = read_param(p, args);
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read) out.set(p.key, std::move(**read));
    }
    return out;
}

std::string unsupported(std::string_view name) { return "WebUI 不支持命令: " + std::string(name); }

// The registry's command of the name in its web form; nothing when the registry has none.
asio::awaitable<std::optional<CommandResult>> run_registry(const commands::CommandRegistry& registry,
                                                           const commands::AppRuntime& runtime, std::string name,
                                                           Value args) {
    commands::CommandCall call{runtime, nullptr};
    auto task = commands::invoke_web_command(registry, std::move(call), std::move(name), std::move(args));
    co_return co_await std::move(task);
}

// Entries whose `name`, lower-cased, holds the query lower-cased; a blank query keeps all.
Value filter_catalog(Value entries, const std::optional<std::string>& query) {
    core::json::Array* list = entries.if_array();
    if (!list || !query || core::text::trim(*query).empty()) return entries;
    const std::string needle = core::text::to_lower(*query);
    core::json::Array kept;
    for (Value& entry : *list) {
        const std::string* name = entry.get_string("name");
        if (name && core::text::to_lower(*name).find(needle) != std::string::npos) kept.push_back(std::move(entry));
    }
    return Value(std::move(kept));
}

}  // namespace

std::vector<std::string_view> web_command_names(const commands::CommandRegistry& registry) {
    std::vector<std::string_view> names;
    for (const commands::CommandEntry* entry : registry.entries())
        if (entry->web) names.push_back(entry->name);
    return names;
}

bool local_only_command(const commands::CommandRegistry& registry, std::string_view name) {
    const commands::CommandEntry* entry = registry.find(name);
    return entry && entry->local_only;
}

WebDispatcher web_command_table(const commands::CommandRegistry* registry) {
    return [registry](commands::AppRuntime runtime, std::string name, Value args,
                      core::http::Peer peer) -> asio::awaitable<CommandResult> {
        if (!registry) co_return std::unexpected(unsupported(name));
        co_return co_await dispatch_web_command(*registry, std::move(runtime), std::move(name), std::move(args),
                                                std::move(peer));
    };
}

asio::awaitable<CommandResult> dispatch_web_command(const commands::CommandRegistry& registry,
                                                    commands::AppRuntime runtime, std::string name, Value args,
                                                    core::http::Peer peer) {
    const commands::CommandEntry* entry = find_row(registry, name);
    if (!entry) co_return std::unexpected(unsupported(name));
    if (!peer.loopback && entry->local_only) co_return std::unexpected("此命令仅允许在本机使用: " + name);
    const commands::WebAccess* row = &*entry->web;
    auto forwarded = registry_arguments(*row, args);
    if (!forwarded) co_return std::unexpected(std::move(forwarded.error()));

    std::optional<std::string> query;
    if (row->rule == Rule::ListCatalog) {
        // The whole catalog: the web filters it on names alone.
        if (const Value* q = forwarded->find("query")) query = q->as_string();
        forwarded = Value::object();
    }
    auto ran = co_await run_registry(registry, runtime, name, std::move(*forwarded));
    if (!ran) co_return std::unexpected(unsupported(name));
    CommandResult outcome = std::move(*ran);
    if (row->rule == Rule::ListCatalog && outcome) co_return filter_catalog(std::move(*outcome), query);
    if (row->rule == Rule::StoreJob) {
        // The job's own outcome is the answer; it fails only inside it.
        Value wrapped = Value::object();
        if (outcome)
            wrapped.set("Ok", std::move(*outcome));
        else
            wrapped.set("Err", std::move(outcome.error()));
        co_return wrapped;
    }
    co_return outcome;
}

}  // namespace vorn::webui
