/*
 * Registers the store's commands and connects each to the function that does the work. A handler
 * takes its arguments by value, wraps the work in a local lambda and awaits it on the blocking
 * pool or on the small git pool, where the store's paths are passed in. The lambda refers to the
 * handler's own variables, so the handler has to stay suspended until the job is done. Failures
 * travel back as Result or Status values, and commands that change the repository list answer with
 * the new list, so the page needs no second call.
 */
#include "store/commands.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "core/fs/files.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "store/agent_details.hpp"
#include "store/catalog.hpp"
#include "store/client_skill_dirs.hpp"
#include "store/git.hpp"
#include "store/github_install.hpp"
#include "store/install.hpp"
#include "store/local_skills.hpp"
#include "store/mount.hpp"
#include "store/paths.hpp"
#include "store/plugin_panel.hpp"
#include "store/records.hpp"
#include "store/refresh.hpp"
#include "store/repo_url.hpp"
#include "store/repos.hpp"
#include "store/store_files.hpp"
#include "core/os/open.hpp"
#include "routing/clients/clients.hpp"

namespace vorn::store {

namespace web = commands::web;

namespace {

namespace asio = boost::asio;
using commands::arg;
using commands::CommandCall;
using commands::opt;
using core::Result;
using core::Status;
using Texts = std::vector<std::string>;
using Views = std::vector<RepoView>;

// The store's own pool for git: two threads, so long syncs never hold the blocking pool. It
// belongs to the runtime, which waits for a running git job before it goes away.
asio::thread_pool& git_pool(const CommandCall& call) { return call.runtime.runtime().side_pool("git", 2); }

// Runs fn on the given pool and hands its result back to the awaiting coroutine. fn is taken by
// value because callers pass a temporary: the coroutine frame then owns it for as long as the job
// needs it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool& pool, F fn) {
    // Starts empty because the result only exists once the job has run, and its type need not have
    // a default constructor.
    std::optional<std::invoke_result_t<F&>> out;
    // std::function needs a copyable target. Capturing references keeps the job copyable whatever
    // fn itself holds, but ties it to this frame.
    std::function<void()> job = [&fn, &out] { out.emplace(fn()); };
    // The job writes into out through a reference, so this await must not end before the job has
    // finished.
    co_await core::run_on_pool(pool, std::move(job));
    co_return std::move(*out);
}

// Whether the store's folders are created before the work starts. First suits work that expects
// them to be there, such as listing a folder or opening it.
enum class Folders { AsTheyAre, First };

// `fn(paths)` of the call's store, after the store's folders were made when asked.
template <class F>
auto in_store(const std::filesystem::path& config_dir, F& fn, Folders folders) {
    // The paths are computed now, on the caller's side, and copied into the job; fn is only
    // referred to. The return type is spelled out because the two returns below have different
    // types, a failure and fn's own result, so fn must return something a failure converts to.
    return [paths = store_paths(config_dir), &fn, folders]() -> std::invoke_result_t<F&, const StorePaths&> {
        // If the folders cannot be made, fn is not run and the caller gets that message as the
        // command's failure.
        if (folders == Folders::First)
            if (auto made = ensure_store_folders(paths); !made) return core::fail(std::move(made.error().message));
        return fn(paths);
    };
}
// Runs `fn(paths)` on the blocking pool. `fn` lives in the awaiting coroutine.
template <class F>
auto blocking(const CommandCall& call, F& fn, Folders folders = Folders::AsTheyAre) {
    // Taking fn by plain reference means a temporary lambda does not compile here. That is why the
    // handlers name their lambda "work" and keep it as a local across the co_await.
    return call.runtime.runtime().run_blocking(in_store(call.runtime.config_dir, fn, folders));
}
// Runs `fn(paths)` on the git pool.
template <class F>
auto with_git(const CommandCall& call, F& fn) {
    // Takes no folder choice: git work starts with the folders as they are.
    return on_pool(git_pool(call), in_store(call.runtime.config_dir, fn, Folders::AsTheyAre));
}

// Accepts the Result of a load or a change directly, so a handler can write views_of(p,
// add_repo(...)) and a failure passes through with its message.
Result<Views> views_of(const StorePaths& paths, Result<std::vector<SkillRepo>> repos) {
    if (!repos) return core::fail(std::move(repos.error().message));
    return sorted_repo_views(*repos, paths);
}

// The address of `store_add_repo`: `url` when it is not blank, else "owner/repo" trimmed.
Result<std::string> composed_address(const std::string& url, const std::optional<std::string>& owner,
                                     const std::optional<std::string>& repo) {
    // A non-blank url wins even when owner and repo are given too, and is returned exactly as
    // typed. With a blank url, owner " acme " and repo "tools" give "acme/tools".
    if (!core::text::trim(url).empty()) return url;
    if (!owner || !repo) return core::fail("请填写完整 git 地址");
    return std::string(core::text::trim(*owner)) + "/" + std::string(core::text::trim(*repo));
}

// The needle must already be in lower case, since only the haystack is converted here. This spares
// converting the same needle again for each field of each skill.
bool contains_lowered(std::string_view haystack, const std::string& needle) {
    return core::text::to_lower(haystack).find(needle) != std::string::npos;
}

// Keeps the skills whose name, description or repository label contains the query, ignoring case,
// in their original order. The query "PDF" finds a skill named "pdf-tools" as well as one that
// only mentions pdf in its description. A missing or blank query keeps the whole list.
std::vector<CatalogSkill> filter_catalog(std::vector<CatalogSkill> all, const std::optional<std::string>& query) {
    if (!query || core::text::trim(*query).empty()) return all;
    const std::string needle = core::text::to_lower(*query);
    std::vector<CatalogSkill> kept;
    for (auto& s : all)
        if (contains_lowered(s.name, needle) || (s.description && contains_lowered(*s.description, needle)) ||
            contains_lowered(s.repo_label, needle))
            kept.push_back(std::move(s));
    return kept;
}

// Turns a failed lookup into an empty text, so one client without a folder does not fail the
// answer for the others.
std::string shown_or_empty(const Result<std::filesystem::path>& p) { return p ? core::fs::display(*p) : std::string(); }

// The settings are read on each call, so a changed editor command applies from the next opening
// without a restart.
Status open_in_editor(const StorePaths& paths, const std::filesystem::path& target) {
    auto settings = load_store_settings(paths);
    if (!settings) return core::fail(std::move(settings.error().message));
    return core::os::open_with_editor(settings->editor_command, target);
}

// The handlers capture nothing, because a coroutine lambda's captures live in the lambda object
// and not in the coroutine frame. What they need comes in as parameters, which the frame holds
// until the answer is ready.
void register_repo_commands(commands::CommandRegistry& r) {
    r.add("store_list_repos", [](CommandCall call) -> asio::awaitable<Result<Views>> {
        // Loading can fail, and views_of then returns that failure instead of an empty list.
        auto work = [](const StorePaths& p) { return views_of(p, load_repos(p)); };
        co_return co_await blocking(call, work, Folders::First);
    })
        // The web answers the saved list itself: records without the views' label and count.
        .web_answer([](CommandCall call) -> asio::awaitable<Result<std::vector<SkillRepo>>> {
            auto work = [](const StorePaths& p) { return load_repos(p); };
            co_return co_await blocking(call, work, Folders::First);
        })
        .desktop("allow-store-commands");
    // Needs neither the store nor a pool: the url is parsed on the spot and the answer returned
    // without waiting.
    r.add(
        "store_parse_repo_url",
        [](CommandCall, std::string url) -> asio::awaitable<Result<ParsedRepoUrl>> { co_return parse_repo_url(url); },
        arg<std::string>("url")).web({web::K({"url"}, web::Type::Text)}).desktop("allow-store-commands");
    r.add(
        "store_test_repo",
        [](CommandCall call, std::string url, std::string branch) -> asio::awaitable<Result<std::string>> {
            // The references to url and branch stay valid because both are parameters of the
            // suspended handler. The paths are unused; the job goes through with_git for its pool,
            // so a slow check does not occupy a blocking thread.
            auto work = [&](const StorePaths&) { return test_repo(url, branch); };
            co_return co_await with_git(call, work);
        },
        arg<std::string>("url"), arg<std::string>("branch")).web({web::K({"url"}, web::Type::Text), web::K({"branch"}, web::Type::Text)}, web::Rule::StoreJob).desktop("allow-store-commands");
    r.add(
        "store_add_repo",
        [](CommandCall call, std::string url, std::string branch, std::optional<std::int32_t> weight,
           std::optional<std::string> owner, std::optional<std::string> repo) -> asio::awaitable<Result<Views>> {
            // The address is settled before add_repo is called, so an incomplete form leaves the
            // list untouched. A missing weight counts as 0.
            auto work = [&](const StorePaths& p) -> Result<Views> {
                auto address = composed_address(url, owner, repo);
                if (!address) return core::fail(std::move(address.error().message));
                return views_of(p, add_repo(p, *address, branch, weight.value_or(0)));
            };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("url"), arg<std::string>("branch"), opt<std::int32_t>("weight"), opt<std::string>("owner"),
        opt<std::string>("repo")).web({web::K({"url"}, web::Type::Text), web::K({"branch"}, web::Type::Text), web::O({"weight"}, web::Type::I32), web::O({"owner"}, web::Type::Text), web::O({"repo"}, web::Type::Text)}).desktop("allow-store-commands");
    r.add(
        "store_update_repo",
        [](CommandCall call, std::string id, std::optional<std::string> branch, std::optional<std::int32_t> weight,
           std::optional<bool> enabled) -> asio::awaitable<Result<Views>> {
            // The optional values are passed on as they came, so update_repo can tell a field that
            // was not sent from one sent as 0 or false. Filling in defaults here, as the add
            // command does for weight, would lose that difference.
            auto work = [&](const StorePaths& p) { return views_of(p, update_repo(p, id, branch, weight, enabled)); };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("repoId"), opt<std::string>("branch"), opt<std::int32_t>("weight"), opt<bool>("enabled")).web({web::repo_id(), web::O({"branch"}, web::Type::Text), web::O({"weight"}, web::Type::I32), web::O({"enabled"}, web::Type::Bool)}).desktop("allow-store-commands");
    r.add(
        "store_remove_repo",
        [](CommandCall call, std::string id) -> asio::awaitable<Result<Views>> {
            // The answer is the list after the removal, built from what remove_repo returns.
            auto work = [&](const StorePaths& p) { return views_of(p, remove_repo(p, id)); };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("repoId")).web({web::repo_id()}).desktop("allow-store-commands");
    r.add(
        "store_refresh_repo",
        [](CommandCall call, std::string id) -> asio::awaitable<Result<Views>> {
            auto work = [&](const StorePaths& p) -> Result<Views> {
                // The list is loaded only after the refresh has succeeded, so the views reflect
                // its outcome. On failure the caller gets the message and no list.
                if (auto refreshed = refresh_repo(p, id); !refreshed) return core::fail(std::move(refreshed.error().message));
                return views_of(p, load_repos(p));
            };
            co_return co_await with_git(call, work);
        },
        arg<std::string>("repoId")).web({web::repo_id()}, web::Rule::StoreJob).desktop("allow-store-commands");
    r.add("store_refresh_all_repos", [](CommandCall call) -> asio::awaitable<Result<Views>> {
        // Runs as a single job, so refreshing the whole list takes one of the two git threads and
        // leaves the other for further commands.
        auto work = [](const StorePaths& p) { return views_of(p, refresh_all_repos(p)); };
        co_return co_await with_git(call, work);
    }).web({}, web::Rule::StoreJob).desktop("allow-store-commands");
    r.add("store_ensure_preferred_repo", [](CommandCall call) -> asio::awaitable<Result<EnsurePreferredResult>> {
        // Goes to the git pool like the refreshes, and its result is returned unchanged, without
        // being turned into views.
        auto work = [](const StorePaths& p) { return ensure_preferred_repos(p); };
        co_return co_await with_git(call, work);
    }).web({}, web::Rule::StoreJob).desktop("allow-store-commands");
}

void register_skill_commands(commands::CommandRegistry& r) {
    r.add(
        "store_list_catalog",
        [](CommandCall call, std::optional<std::string> query) -> asio::awaitable<Result<std::vector<CatalogSkill>>> {
            // The whole catalog is loaded first and narrowed afterwards, so a query shortens the
            // answer but not the loading.
            auto work = [&](const StorePaths& p) -> Result<std::vector<CatalogSkill>> {
                auto all = list_catalog(p);
                if (!all) return core::fail(std::move(all.error().message));
                return filter_catalog(std::move(*all), query);
            };
            co_return co_await blocking(call, work);
        },
        opt<std::string>("query")).web({web::WO(web::Type::Text, "query")}, web::Rule::ListCatalog).desktop("allow-store-commands");
    r.add(
        "store_install_skill",
        [](CommandCall call, std::string id) -> asio::awaitable<Result<CatalogSkill>> {
            // Unlike the install from a git url below, this runs on the blocking pool, so it does
            // not wait behind running git jobs.
            auto work = [&](const StorePaths& p) { return install_skill(p, id); };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("skillId")).web({web::skill_id()}).desktop("allow-store-commands");
    r.add(
        "store_install_git_skills",
        [](CommandCall call, std::string url, std::optional<std::string> branch) -> asio::awaitable<Result<GitInstallResult>> {
            auto work = [&](const StorePaths& p) {
                // The view points into the handler's branch text and is valid only while the
                // handler is suspended. A branch that was not sent stays absent instead of
                // becoming an empty text.
                std::optional<std::string_view> b;
                if (branch) b = *branch;
                return install_from_git_url(p, url, b);
            };
            // Kept in a local because the error must be looked at before it is returned. An error
            // without causes goes out unchanged; one with causes is replaced by the text of its
            // whole chain.
            auto installed = co_await with_git(call, work);
            // A rolled-back install names what made it fail: the page shows only this text.
            if (!installed && !installed.error().causes.empty()) co_return core::fail(installed.error().chain());
            co_return installed;
        },
        arg<std::string>("url"), opt<std::string>("branch")).web({web::K({"url"}, web::Type::Text), web::O({"branch"}, web::Type::Text)}).desktop("allow-store-commands");
    r.add(
        "store_uninstall_skill",
        [](CommandCall call, std::string id) -> asio::awaitable<Status> {
            // Answers only success or failure, so a page that shows the catalog has to ask for it
            // again.
            auto work = [&](const StorePaths& p) { return uninstall_skill(p, id); };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("skillId")).web({web::skill_id()}).desktop("allow-store-commands");
    r.add(
        "store_mount_skill",
        [](CommandCall call, std::string id, std::optional<std::string> target) -> asio::awaitable<Result<CatalogSkill>> {
            // A target that was not sent reaches parse_mount_target as absent, which leaves the
            // choice of a default to that function. The outcome is the skill's updated catalog
            // entry.
            auto work = [&](const StorePaths& p) {
                std::optional<std::string_view> t;
                if (target) t = *target;
                return mount_skill(p, id, parse_mount_target(t));
            };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("skillId"), opt<std::string>("target")).web({web::skill_id(), web::O({"target"}, web::Type::Text)}).local_only().desktop("allow-store-commands");
    r.add(
        "store_unmount_skill",
        [](CommandCall call, std::string id, std::optional<std::string> target) -> asio::awaitable<Status> {
            // Reads the target with the same function as the mount command. The two must stay
            // alike, or a text used for mounting could name another place when unmounting.
            auto work = [&](const StorePaths& p) {
                std::optional<std::string_view> t;
                if (target) t = *target;
                return unmount_skill(p, id, parse_mount_target(t));
            };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("skillId"), opt<std::string>("target")).web({web::skill_id(), web::O({"target"}, web::Type::Text)}).local_only().desktop("allow-store-commands");
    r.add(
        "store_get_plugin_panel",
        [](CommandCall call, std::string client) -> asio::awaitable<Result<PluginPanel>> {
            // The panel depends on the client name alone, so the paths are ignored; blocking is
            // used to keep the work off the awaiting thread.
            auto work = [&](const StorePaths&) { return plugin_panel(client); };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("client")).web({web::K({"client"}, web::Type::Text)}).desktop("allow-store-commands");
    r.add("store_get_client_paths", [](CommandCall call) -> asio::awaitable<Result<ClientPaths>> {
        auto work = [](const StorePaths& p) -> Result<ClientPaths> {
            // The four values are matched by position, so their order here must follow the members
            // of ClientPaths. As they all are texts, a swap would still compile. The store's own
            // folder is always filled in; the other three are empty when they cannot be resolved.
            return ClientPaths{core::fs::display(p.skills_dir), shown_or_empty(routing::primary_agent_skill_dir("claude-code")),
                               shown_or_empty(routing::primary_agent_skill_dir("codex")),
                               shown_or_empty(claude_plugins_dir())};
        };
        co_return co_await blocking(call, work, Folders::First);
    }).web().desktop("allow-store-commands");
}

void register_settings_commands(commands::CommandRegistry& r) {
    r.add("store_get_settings", [](CommandCall call) -> asio::awaitable<Result<StoreSettings>> {
        // Reads the settings without creating the store's folders first.
        auto work = [](const StorePaths& p) { return load_store_settings(p); };
        co_return co_await blocking(call, work);
    }).web().desktop("allow-store-commands");
    r.add(
        "store_set_settings",
        [](CommandCall call, StoreSettings settings) -> asio::awaitable<Result<StoreSettings>> {
            auto work = [&](const StorePaths& p) -> Result<StoreSettings> {
                // After a successful save the given settings are returned as they came in, not
                // read back from disk. A failed save returns its message, so the caller does not
                // mistake unsaved values for stored ones.
                if (auto saved = save_store_settings(p, settings); !saved) return core::fail(std::move(saved.error().message));
                return settings;
            };
            co_return co_await blocking(call, work);
        },
        arg<StoreSettings>("settings")).web({web::record<store::StoreSettings>("settings")}).local_only().desktop("allow-store-commands");
    r.add(
        "store_test_github_proxy",
        [](CommandCall call, std::string prefix) -> asio::awaitable<Result<std::string>> {
            // Shares the git pool, so a slow proxy holds one of its two threads and no blocking
            // thread. The prefix is tested as passed in; the saved settings are not consulted
            // here.
            auto work = [&](const StorePaths&) { return test_github_proxy(prefix); };
            co_return co_await with_git(call, work);
        },
        arg<std::string>("prefix")).web({web::K({"prefix"}, web::Type::Text)}).desktop("allow-store-commands");
    r.add_desktop(
        "store_open_skill",
        [](CommandCall call, std::string id, std::optional<bool> staged,
           std::optional<std::string> client) -> asio::awaitable<Status> {
            // Finding the folder comes first: if that fails, the editor is not started. Without a
            // value, staged counts as true, and client stays absent so that
            // resolve_skill_open_path can tell it was not given.
            auto work = [&](const StorePaths& p) -> Status {
                std::optional<std::string_view> c;
                if (client) c = *client;
                auto folder = resolve_skill_open_path(p, id, staged.value_or(true), c);
                if (!folder) return core::fail(std::move(folder.error().message));
                return open_in_editor(p, *folder);
            };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("skillId"), opt<bool>("staged"), opt<std::string>("client")).desktop("allow-store-commands");
    r.add_desktop("store_open_staging_dir", [](CommandCall call) -> asio::awaitable<Status> {
        // The folders are made first so that the editor gets a folder that exists, even before the
        // store has been used.
        auto work = [](const StorePaths& p) { return open_in_editor(p, p.skills_dir); };
        co_return co_await blocking(call, work, Folders::First);
    }).desktop("allow-store-commands");
}

void register_library_commands(commands::CommandRegistry& r) {
    r.add("store_list_local_skills", [](CommandCall call) -> asio::awaitable<Result<std::vector<SkillView>>> {
        // Copied into a local and then into the lambda, so the job has its own value and does not
        // reach into the call from another thread.
        const auto config_dir = call.runtime.config_dir;
        auto work = [config_dir](const StorePaths& p) { return list_local_skills(p, config_dir); };
        co_return co_await blocking(call, work, Folders::First);
    }).web().desktop("allow-store-commands");
    r.add("store_list_skill_agents", [](CommandCall call) -> asio::awaitable<Result<std::vector<SkillAgent>>> {
        const auto config_dir = call.runtime.config_dir;
        // list_skill_agents returns a plain vector and cannot report a failure. The written return
        // type wraps it in a Result, which in_store needs for its own failure return.
        auto work = [config_dir](const StorePaths&) -> Result<std::vector<SkillAgent>> { return list_skill_agents(config_dir); };
        co_return co_await blocking(call, work);
    }).web().desktop("allow-store-commands");
    r.add(
        "store_mount_skills",
        [](CommandCall call, Texts skills, Texts agents, std::optional<std::string> custom) -> asio::awaitable<Result<std::uint64_t>> {
            const auto config_dir = call.runtime.config_dir;
            // The skills, the agents and the optional custom folder go to mount_skills in one job,
            // so the caller gets one number for the whole batch. The web description takes each of
            // the three keys in two spellings, skillIds or skill_ids for example.
            auto work = [&](const StorePaths& p) {
                std::optional<std::string_view> c;
                if (custom) c = *custom;
                return mount_skills(p, config_dir, skills, agents, c);
            };
            co_return co_await blocking(call, work);
        },
        arg<Texts>("skillIds"), arg<Texts>("agentIds"), opt<std::string>("customPath")).web({web::K({"skillIds", "skill_ids"}, web::Type::Texts), web::K({"agentIds", "agent_ids"}, web::Type::Texts), web::O({"customPath", "custom_path"}, web::Type::Text)}).local_only().desktop("allow-store-commands");
    r.add(
        "store_unmount_skills",
        [](CommandCall call, Texts skills, Texts agents, std::optional<std::string> custom) -> asio::awaitable<Result<std::uint64_t>> {
            const auto config_dir = call.runtime.config_dir;
            // Takes the same arguments in the same order as mounting, so a page can undo a batch
            // by sending the same values to this command.
            auto work = [&](const StorePaths& p) {
                std::optional<std::string_view> c;
                if (custom) c = *custom;
                return unmount_skills(p, config_dir, skills, agents, c);
            };
            co_return co_await blocking(call, work);
        },
        arg<Texts>("skillIds"), arg<Texts>("agentIds"), opt<std::string>("customPath")).web({web::K({"skillIds", "skill_ids"}, web::Type::Texts), web::K({"agentIds", "agent_ids"}, web::Type::Texts), web::O({"customPath", "custom_path"}, web::Type::Text)}).local_only().desktop("allow-store-commands");
    r.add(
        "store_create_local_skill",
        [](CommandCall call, std::string name) -> asio::awaitable<Result<SkillView>> {
            // The folders are made first, so creating a skill also works in a store that has not
            // been used yet.
            auto work = [&](const StorePaths& p) { return create_local_skill(p, name); };
            co_return co_await blocking(call, work, Folders::First);
        },
        arg<std::string>("name")).web({web::K({"name"}, web::Type::Text)}).local_only().desktop("allow-store-commands");
}

// These commands describe no web arguments, unlike the groups above, and carry only the desktop
// permission. Handlers that work on a profile pass on both the store's paths and the configuration
// folder.
void register_agent_commands(commands::CommandRegistry& r) {
    r.add(
        "get_agent_advanced",
        [](CommandCall call, std::string id) -> asio::awaitable<Result<AgentAdvanced>> {
            const auto config_dir = call.runtime.config_dir;
            // The same view is returned after saving the paths below, so a page can treat both
            // answers alike.
            auto work = [&](const StorePaths& p) { return agent_advanced_view(p, config_dir, id); };
            co_return co_await blocking(call, work, Folders::First);
        },
        arg<std::string>("profileId")).desktop("allow-store-commands");
    r.add(
        "import_agent_skill",
        [](CommandCall call, std::string source) -> asio::awaitable<Result<SkillView>> {
            // The source path is handed over as received; checking it is left to
            // import_client_skill. The folders are made beforehand.
            auto work = [&](const StorePaths& p) { return import_client_skill(p, source); };
            co_return co_await blocking(call, work, Folders::First);
        },
        arg<std::string>("sourcePath")).desktop("allow-store-commands");
    r.add(
        "save_agent_advanced_path",
        [](CommandCall call, std::string id, std::optional<std::string> path,
           std::optional<std::string> skill_dirs) -> asio::awaitable<Result<AgentAdvanced>> {
            const auto config_dir = call.runtime.config_dir;
            auto work = [&](const StorePaths& p) -> Result<AgentAdvanced> {
                // A value that was not sent stays absent while an empty text arrives as empty, so
                // the save can tell the two apart. Both views point into the handler's parameters.
                std::optional<std::string_view> folder, dirs;
                if (path) folder = *path;
                if (skill_dirs) dirs = *skill_dirs;
                // Saving comes before building the view, so the answer shows the paths as they
                // stand after the change. If saving fails, no view is built and only the message
                // is returned.
                if (auto saved = save_agent_advanced_paths(config_dir, id, folder, dirs); !saved)
                    return core::fail(std::move(saved.error().message));
                return agent_advanced_view(p, config_dir, id);
            };
            co_return co_await blocking(call, work);
        },
        arg<std::string>("profileId"), opt<std::string>("path"), opt<std::string>("skillDirs")).desktop("allow-store-commands");
}

}  // namespace

// The single entry point of this code. It only fills the registry; store work starts when a
// command is called, with the configuration folder that call brings along.
void register_store_commands(commands::CommandRegistry& registry) {
    register_repo_commands(registry);
    register_skill_commands(registry);
    register_settings_commands(registry);
    register_library_commands(registry);
    register_agent_commands(registry);
}

}  // namespace vorn::store
