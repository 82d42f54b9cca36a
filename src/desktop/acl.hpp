#pragma once
// The desktop program's allow-list: the program's own permissions (each registry entry names
// the one that allows it) and the resolved table that decides, for every page call, whether the
// calling window may use a program command or a shell operation. Shell operation keys are
// "shell:<group>|<operation>"; program command keys are the command names.
//
// The table is fixed data built once at start-up and only read afterwards; `authorize` is a
// pure function over it.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn::commands {
class CommandRegistry;
}  // namespace vorn::commands

namespace vorn::desktop {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view overlay_label = "overlay";
inline constexpr std::string_view pet_menu_label = "pet-menu";
inline constexpr std::string_view shell_key_prefix = "shell:";

// A window or webview label as a wildcard pattern: '*' any run of characters, '?' one
// character, everything else itself (with case). An empty label does not compile.
class LabelPattern {
public:
    static core::Result<LabelPattern> compile(std::string_view label);
    [[nodiscard]] bool matches(std::string_view label) const;
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    std::string text_;
};

// One grant of a key: the windows (or webviews) it names, for pages of the program's own
// content (no record of this program admits a remote page, and none carries a scope).
struct GrantRecord {
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    bool own_content = true;
    std::optional<std::uint64_t> scope;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;  // always empty
};

// The program's permission manifest, ordered by identifier.
struct Manifest {
    std::map<std::string, Permission, std::less<>> permissions;
};

struct AclTable {
    std::map<std::string, std::vector<GrantRecord>, std::less<>> allowed;
    std::map<std::string, std::vector<GrantRecord>, std::less<>> denied;  // empty
    bool app_manifest = true;
};

// Builds the program's manifest from the registry's desktop permissions.
Manifest build_manifest(const commands::CommandRegistry& registry);
// Builds the resolved table: every program command of the manifest and every granted shell
// operation, in ascending key order. Fails only when a label does not compile.
core::Result<AclTable> build_acl_table(const Manifest& manifest);

// The shell operation keys of the table, by group, as "shell:<group>|<operation>".
std::vector<std::string> shell_operation_keys();

struct Caller {
    std::string_view window;
    std::string_view webview;
    bool own_content = false;
};

// "Command <key> not allowed by ACL" / "Command <key> not found".
std::string not_allowed_text(std::string_view key);
std::string not_found_text(std::string_view key);

// Decides a page's call of `key`: the admitting records in table order, or the refusal text.
std::expected<std::vector<const GrantRecord*>, std::string> authorize(const AclTable& table, std::string_view key,
                                                                     const Caller& caller);

}  // namespace vorn::desktop
