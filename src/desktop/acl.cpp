/*
 * Decides which desktop window may call which command or shell operation. build_manifest groups
 * the registry's commands by permission, and build_acl_table turns that manifest and the fixed
 * shell groups into one table from key to grant records. authorize then looks a key up in the
 * table and returns the records that admit the caller. A key without an entry is refused, so a new
 * command or operation stays closed until it is granted here. The returned pointers lead into the
 * table, which must outlive them unchanged.
 */
#include "desktop/acl.hpp"

#include "commands/registry.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vorn::desktop {

namespace {

// The permissions the mascot windows hold besides `main`.
constexpr std::array<std::string_view, 2> mascot_permissions{"allow-overlay-commands", "allow-get-status"};

// Shell operations granted to the windows, by group. Who may call them:
//   Everyone: main, then overlay and pet-menu (two records).
//   MenuStyle: main twice, then overlay and pet-menu (three records).
//   MainOnly: main (one record).
enum class Grant { Everyone, MenuStyle, MainOnly };

// The views point at string literals, so they stay good for the whole run.
struct ShellGroup {
    std::string_view group;
    Grant grant;
    std::vector<std::string_view> operations;
};

// The single source for shell operations: both the key list and the table are built from it, so an
// operation added here appears in both. It is built once, on the first call.
const std::vector<ShellGroup>& shell_groups() {
    static const std::vector<ShellGroup> groups{
        {"app", Grant::Everyone,
         {"bundle_type", "identifier", "name", "add_listener", "remove_listener", "supports_many_windows",
          "shell_version", "version"}},
        {"event", Grant::Everyone, {"emit", "emit_to", "listen", "unlisten"}},
        {"image", Grant::Everyone, {"from_bytes", "from_path", "create", "rgba", "size"}},
        {"menu", Grant::MenuStyle,
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "create", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu",
          "set_as_window_menu", "set_as_windows_menu", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"}},
        {"path", Grant::Everyone,
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", Grant::Everyone, {"close"}},
        {"launcher", Grant::MainOnly, {"open"}},
        {"tray", Grant::MenuStyle,
         {"get_by_id", "create", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_template",
          "set_menu", "set_menu_on_left_click", "set_temp_dir", "set_title", "set_tooltip", "set_visible"}},
        {"webview", Grant::MenuStyle, {"list", "toggle_devtools", "position", "size"}},
        {"window", Grant::MenuStyle,
         {"activity_name",   "available_monitors", "current_monitor",   "cursor_position",  "list",
          "inner_position",  "inner_size",         "toggle_maximize",   "is_always_on_top", "is_closable",
          "is_decorated",    "is_enabled",         "is_focused",        "is_fullscreen",    "is_maximizable",
          "is_maximized",    "is_minimizable",     "is_minimized",      "is_resizable",     "is_visible",
          "monitor_at",      "outer_position",     "outer_size",        "primary_monitor",  "scale_factor",
          "scene_identifier", "theme",             "title"}},
    };
    return groups;
}

// Puts all the labels into one record, where a match on any of them is enough. Only window
// patterns are filled in. The first label that does not compile ends the work with its error.
core::Result<GrantRecord> record_for(std::initializer_list<std::string_view> windows) {
    GrantRecord record;
    for (std::string_view label : windows) {
        auto pattern = LabelPattern::compile(label);
        if (!pattern) return core::fail(std::move(pattern.error()));
        record.windows.push_back(std::move(*pattern));
    }
    return record;
}

// Makes the records in the order they will be reported: main, main again for MenuStyle, then one
// record for both mascot windows. MenuStyle thus gives three records, of which main matches two.
core::Result<std::vector<GrantRecord>> records_for(Grant grant) {
    std::vector<GrantRecord> records;
    auto add = [&](std::initializer_list<std::string_view> windows) -> core::Status {
        auto record = record_for(windows);
        if (!record) return core::fail(std::move(record.error()));
        records.push_back(std::move(*record));
        return core::ok();
    };
    core::Status status = add({main_label});
    // Each step runs only if the ones before it succeeded, so the first error is the one returned.
    if (status && grant == Grant::MenuStyle) status = add({main_label});
    if (status && grant != Grant::MainOnly) status = add({overlay_label, pet_menu_label});
    if (!status) return core::fail(std::move(status.error()));
    return records;
}

// Compares bytes, with letter case counting. On a mismatch after a star it goes back to that star
// and lets it take one more character, instead of recursing. For "a*bc" against "abbc", the star
// first takes nothing, "c" fails against the second "b", the star then takes the first "b", and
// "bc" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            // `mark` is where the text resumes after the star; it moves on by one at each retry,
            // so the loop must end.
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The pattern must be used up as well as the text: "main" does not match "mai".
    return p == pattern.size();
}

}  // namespace

// An empty label is the only one refused. The text is copied, so the pattern does not depend on
// the caller's string.
core::Result<LabelPattern> LabelPattern::compile(std::string_view label) {
    if (label.empty()) return core::fail("窗口标签不能为空");
    LabelPattern pattern;
    pattern.text_ = std::string(label);
    return pattern;
}

bool LabelPattern::matches(std::string_view label) const { return glob_match(text_, label); }

Manifest build_manifest(const commands::CommandRegistry& registry) {
    Manifest manifest;
    for (const commands::CommandEntry* entry : registry.entries()) {
        // A command without a desktop permission is left out of the manifest, so it gets no table
        // entry from there and authorize refuses it.
        if (entry->desktop_permission.empty()) continue;
        // The first command of a permission creates its entry; later ones add their names to the
        // same one.
        Permission& p = manifest.permissions[entry->desktop_permission];
        p.identifier = entry->desktop_permission;
        p.allowed.push_back(entry->name);
    }
    return manifest;
}

// The keys must be put together exactly as in build_acl_table, prefix, group, "|" and operation,
// or they would not be found in the table.
std::vector<std::string> shell_operation_keys() {
    std::vector<std::string> keys;
    for (const ShellGroup& group : shell_groups()) {
        for (std::string_view op : group.operations) {
            keys.push_back(std::string(shell_key_prefix) + std::string(group.group) + "|" + std::string(op));
        }
    }
    return keys;
}

core::Result<AclTable> build_acl_table(const Manifest& manifest) {
    AclTable table;
    // Program commands: main holds every permission, the mascot windows two of them.
    for (const auto& [id, permission] : manifest.permissions) {
        // A permission in mascot_permissions gives each of its commands two records, one for main
        // and one for the mascot windows; any other gives main's record alone.
        bool mascot = std::find(mascot_permissions.begin(), mascot_permissions.end(), id) != mascot_permissions.end();
        for (const std::string& command : permission.allowed) {
            auto records = records_for(mascot ? Grant::Everyone : Grant::MainOnly);
            if (!records) return core::fail(std::move(records.error()));
            // A key met again replaces the earlier records and does not add to them. Shell
            // operations are entered after the commands, so they would win over an equal key.
            table.allowed.insert_or_assign(command, std::move(*records));
        }
    }
    for (const ShellGroup& group : shell_groups()) {
        for (std::string_view op : group.operations) {
            auto records = records_for(group.grant);
            if (!records) return core::fail(std::move(records.error()));
            table.allowed.insert_or_assign(
                std::string(shell_key_prefix) + std::string(group.group) + "|" + std::string(op), std::move(*records));
        }
    }
    return table;
}

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }
std::string not_found_text(std::string_view key) { return "Command " + std::string(key) + " not found"; }

// On success the list is never empty and keeps the order of the table. It counts records, not
// windows: main calling a MenuStyle operation gets two.
std::expected<std::vector<const GrantRecord*>, std::string> authorize(const AclTable& table, std::string_view key,
                                                                     const Caller& caller) {
    // A denial is looked at first and wins over any grant for the same key.
    if (table.denied.contains(key)) return std::unexpected(not_allowed_text(key));
    auto entry = table.allowed.find(key);
    // An unknown key gets the same text as a refused caller, so the answer does not tell the two
    // apart.
    if (entry == table.allowed.end()) return std::unexpected(not_allowed_text(key));
    std::vector<const GrantRecord*> admitted;
    for (const GrantRecord& record : entry->second) {
        // The flag must be equal on both sides: a record for own content does not admit other
        // content, nor the other way round.
        if (record.own_content != caller.own_content) continue;
        auto matches = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
            return std::any_of(patterns.begin(), patterns.end(),
                               [&](const LabelPattern& p) { return p.matches(label); });
        };
        // Either label is enough. A record with no webview patterns can still match by its window.
        if (matches(record.webviews, caller.webview) || matches(record.windows, caller.window)) {
            admitted.push_back(&record);
        }
    }
    if (admitted.empty()) return std::unexpected(not_allowed_text(key));
    return admitted;
}

}  // namespace vorn::desktop
