/*
 * Runs the preset and workspace-rules commands and registers them with their web and desktop
 * forms. Preset operations pass through under_presets_lock, which moves them to the blocking pool
 * and runs them one at a time under a shared mutex. Saving or applying a preset also reads the
 * live configuration through RuntimePresetHost, and with_settings stores what the host noted once
 * the pool work has returned. Rules edits are checked first and then go through saved_page, which
 * saves and answers with the page's form. The notification test works from the stored rules and
 * changes no settings.
 */
#include "commands/settings_page_commands.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "gateway/server/state.hpp"
#include "gateway/services/notify.hpp"
#include "routing/records/settings.hpp"
#include "routing/records/workspace_rules_schema.hpp"
#include "routing/stores/preset_store.hpp"

namespace vorn::commands {

namespace {

namespace text = core::text;
using routing::ConfigPreset;

// ---- presets ----

// The runtime's settings for the preset operations. The operations run on the blocking pool
// under the presets lock; saving the configuration is asynchronous, so the settings to take in
// are noted here and saved once the operation has returned.
class RuntimePresetHost final : public routing::PresetSettingsHost {
public:
    explicit RuntimePresetHost(AppRuntime rt) : rt_(std::move(rt)) {}
    // Builds the settings inside with_read, so the preset operation works on its own
    // PresetSettings value while the configuration stays in use elsewhere.
    routing::PresetSettings current() override {
        return rt_.config->with_read([](const AppConfig& c) { return routing::preset_settings_of(c); });
    }
    // Exact, case-sensitive match on the provider's id, against the configuration as it is at the
    // moment of the call.
    bool has_provider(std::string_view id) override {
        return rt_.config->with_read([&](const AppConfig& c) {
            for (const auto& p : c.providers)
                if (p.id == id) return true;
            return false;
        });
    }
    // Overwrites an earlier note: if an operation assigns twice, the last settings are the ones
    // saved.
    void assign(const routing::PresetSettings& settings) override { assigned = settings; }
    // Reports success before anything is saved. The real outcome of the save is known only in
    // with_settings, which returns its error to the caller.
    core::Status persist_and_apply() override {
        persist_wanted = true;
        return core::ok();
    }
    // Stays empty unless the operation calls assign; with_settings saves only when this is filled
    // and persist_wanted is set.
    std::optional<routing::PresetSettings> assigned;
    bool persist_wanted = false;

private:
    AppRuntime rt_;
};

// Runs `fn` on the blocking pool with the presets mutex held and hands back its result. `rt` is
// captured by reference, so the caller must keep it alive until the returned awaitable has
// finished; the callers here do so by awaiting it at once with `rt` in their own coroutine frame.
template <class F>
auto under_presets_lock(AppRuntime& rt, F fn) {
    return rt.runtime().run_blocking([&rt, fn = std::move(fn)]() mutable {
        // Taken inside the pool task, so waiting for another preset operation blocks a pool thread
        // and not the coroutine's thread, and the mutex is never held across a co_await.
        std::lock_guard lock(rt.shared->list_locks.presets);
        return fn();
    });
}

// Shared body of save_config_preset and apply_config_preset: `arg` is the preset's id when `apply`
// is true and the new preset's name otherwise.
asio::awaitable<core::Result<ConfigPreset>> with_settings(CommandCall call, bool apply, std::string arg) {
    AppRuntime& rt = call.runtime;
    RuntimePresetHost host(rt);
    // Capturing by reference is sound because this frame, with `host` and `arg`, stays suspended
    // until the pool task ends. The host is touched by one thread at a time for the same reason.
    auto result = co_await under_presets_lock(rt, [&]() -> core::Result<ConfigPreset> {
        return apply ? routing::apply_config_preset(rt.config_dir, arg, host)
                     : routing::save_config_preset(rt.config_dir, arg, host);
    });
    if (!result) co_return core::fail(result.error().message);
    // Runs with the presets lock already released. Both marks are needed: settings assigned
    // without a request to persist are dropped, and a request without settings has nothing to
    // write.
    if (host.persist_wanted && host.assigned) {
        auto saved = co_await update_settings(
            rt, [&](AppConfig& c) { routing::assign_preset_settings(c, *host.assigned); });
        if (!saved) co_return core::fail(saved.error().message);
    }
    co_return result;
}

// ---- workspace rules ----

constexpr std::size_t rules_limit = 8000;
constexpr std::size_t habits_limit = 20;

// A change saved, then the page's form of the configuration.
asio::awaitable<core::Result<core::json::Value>> saved_page(AppRuntime rt, std::function<void(AppConfig&)> edit) {
    // `edit` may refer to locals of the calling coroutine, so callers must await this function
    // directly and not start it detached.
    auto saved = co_await update_settings(rt, std::move(edit));
    if (!saved) co_return core::fail(saved.error().message);
    co_return routing::settings_page_value(*saved);
}

// Trims and normalizes before measuring, so the limits apply to the rules as they will be stored.
// A refused call returns before saved_page and leaves the configuration untouched.
asio::awaitable<core::Result<core::json::Value>> set_workspace_rules(CommandCall call, routing::WorkspaceRules rules) {
    AppRuntime& rt = call.runtime;
    rules.rules_text = std::string(text::trim(rules.rules_text));
    routing::normalize_workspace_rules(rules);
    // Counts Unicode scalars and not bytes, so a Chinese character counts as one although it takes
    // three bytes in UTF-8. Exactly 8000 passes, 8001 fails.
    if (text::scalar_count(rules.rules_text) > rules_limit) co_return core::fail("全局规则过长（最多约 8000 字）");
    if (rules.doc_habits.size() > habits_limit) co_return core::fail("文档习惯最多 20 条");
    // Replaces the whole record, the inject template and notification fields included, so the page
    // must send every field it wants kept.
    co_return co_await saved_page(rt, [&](AppConfig& c) { c.workspace_rules = rules; });
}

asio::awaitable<core::Result<core::json::Value>> set_workspace_inject_template(CommandCall call, std::string tpl) {
    AppRuntime& rt = call.runtime;
    std::string trimmed(text::trim(tpl));
    if (text::scalar_count(trimmed) > rules_limit) co_return core::fail("注入文案过长（最多约 8000 字）");
    // Text equal to the built-in template is stored as empty, the same state as a blank input, so
    // the configuration holds no copy of the default.
    if (trimmed == routing::builtin_inject_template) trimmed.clear();
    co_return co_await saved_page(rt, [&](AppConfig& c) { c.workspace_rules.inject_template = trimmed; });
}

// Sends one test message and succeeds only if both the HTTP status and any error code in the
// answer's body say so.
asio::awaitable<core::Result<std::string>> test_workspace_notify(CommandCall call) {
    AppRuntime& rt = call.runtime;
    // A copy of the stored rules: edits on the page that are not yet saved have no effect on the
    // test.
    const routing::WorkspaceRules rules = rt.config_copy().workspace_rules;
    if (!rules.notify_enabled) co_return core::fail("请先启用 Webhook 通知");
    const std::string address(text::trim(rules.notify_webhook));
    if (address.empty()) co_return core::fail("请先填写 Webhook");

    core::http::ClientRequest req;
    req.method = "POST";
    req.url = address;
    req.headers.add("content-type", "application/json");
    req.body = core::json::write(gateway::webhook_markdown_message("VORN 测试", "### VORN 全局规则\nWebhook 通知已连通。"));
    // One limit serves every phase; since the total is capped by it too, the phases cannot add up
    // to a longer wait.
    const auto limit = rt.shared->commands.webhook_timeout;
    req.timeouts.connect = limit;
    req.timeouts.head = limit;
    req.timeouts.idle = limit;
    req.timeouts.total = limit;
    auto client = rt.gateway->upstream.http_client;
    auto answer = co_await client->fetch(std::move(req));
    if (!answer) co_return core::fail("webhook 请求失败");
    const int status = answer->status();
    if (status < 200 || status > 299)
        co_return core::fail("webhook 返回 HTTP " + std::to_string(status) + ": " + answer->body);
    // A webhook can answer 2xx and still report a failure in its body. A body that is not a JSON
    // object, or has no `errcode`, counts as success; errcode 0 does too, while 40001 fails with
    // that number and `errmsg`.
    if (auto body = core::json::parse(answer->body); body && body->is_object()) {
        const auto* code = body->find("errcode");
        std::optional<std::string> failed_code;
        if (code) {
            // The unsigned read is tried only when the signed one gives nothing. An `errcode` that
            // neither reads, such as a text, is not treated as a failure.
            if (auto i = code->as_i64()) {
                if (*i != 0) failed_code = std::to_string(*i);
            } else if (auto u = code->as_u64()) {
                if (*u != 0) failed_code = std::to_string(*u);
            }
        }
        if (failed_code) {
            const auto* msg = body->find("errmsg");
            const std::string errmsg = msg && msg->is_string() ? msg->as_string() : std::string("unknown");
            co_return core::fail("webhook errcode=" + *failed_code + ": " + errmsg);
        }
    }
    co_return std::string("已发送测试消息");
}

}  // namespace

// The coroutine lambdas here capture nothing and keep `call`, `rt` and their argument in the
// coroutine frame, which the inner by-reference lambdas rely on while the pool works. A capture
// added to an outer lambda would not be copied into that frame.
void register_preset_commands(CommandRegistry& registry) {
    registry.add("list_config_presets", [](CommandCall call) -> asio::awaitable<core::Result<std::vector<ConfigPreset>>> {
        AppRuntime rt = call.runtime;
        auto list = co_await under_presets_lock(rt, [&] { return routing::list_config_presets(rt.config_dir); });
        if (!list) co_return core::fail(list.error().message);
        co_return list;
    }).web().desktop("allow-config-preset-commands");
    registry.add("save_config_preset",
                 [](CommandCall call, std::string name) { return with_settings(std::move(call), false, std::move(name)); },
                 arg<std::string>("name")).web({web::W(web::Type::Text, "name")}).desktop("allow-config-preset-commands");
    registry.add("apply_config_preset",
                 [](CommandCall call, std::string id) { return with_settings(std::move(call), true, std::move(id)); },
                 arg<std::string>("id")).web({web::W(web::Type::Text, "id")}).desktop("allow-config-preset-commands");
    registry.add("delete_config_preset",
                 [](CommandCall call, std::string id) -> asio::awaitable<core::Status> {
                     AppRuntime rt = call.runtime;
                     auto done = co_await under_presets_lock(rt, [&] { return routing::delete_config_preset(rt.config_dir, id); });
                     if (!done) co_return core::fail(done.error().message);
                     co_return core::ok();
                 },
                 arg<std::string>("id")).web({web::W(web::Type::Text, "id")}).desktop("allow-config-preset-commands");
    registry.add("export_config_preset",
                 [](CommandCall call, std::string id) -> asio::awaitable<core::Result<std::string>> {
                     AppRuntime rt = call.runtime;
                     auto text = co_await under_presets_lock(rt, [&] { return routing::export_config_preset(rt.config_dir, id); });
                     if (!text) co_return core::fail(text.error().message);
                     co_return text;
                 },
                 arg<std::string>("id")).web({web::W(web::Type::Text, "id")}).desktop("allow-config-preset-commands");
    registry.add("import_config_preset",
                 [](CommandCall call, std::string json) -> asio::awaitable<core::Result<ConfigPreset>> {
                     AppRuntime rt = call.runtime;
                     auto made = co_await under_presets_lock(rt, [&] { return routing::import_config_preset(rt.config_dir, json); });
                     if (!made) co_return core::fail(made.error().message);
                     co_return made;
                 },
                 arg<std::string>("json")).web({web::W(web::Type::Text, "json")}).desktop("allow-config-preset-commands");
}

void register_workspace_commands(CommandRegistry& registry) {
    registry.add("set_workspace_rules", &set_workspace_rules, arg<routing::WorkspaceRules>("rules")).web({web::record<routing::WorkspaceRules>("rules")}).desktop("allow-workspace-rules-commands");
    registry.add("set_workspace_inject_template", &set_workspace_inject_template, arg<std::string>("template")).web({web::W(web::Type::Text, "template")}).desktop("allow-workspace-rules-commands");
    registry.add("test_workspace_notify", &test_workspace_notify).web().desktop("allow-workspace-rules-commands");
    // Answers the built-in text whatever template is stored, so the page can show or restore the
    // default.
    registry.add("default_workspace_inject_template", [](CommandCall) -> asio::awaitable<core::Result<std::string>> {
        co_return std::string(routing::builtin_inject_template);
    }).web().desktop("allow-workspace-rules-commands");
}

}  // namespace vorn::commands
