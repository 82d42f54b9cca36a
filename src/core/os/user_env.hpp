#pragma once
// The user's environment variables, as new shells and our own children see them.
//
// One file, "env.sh" in the configuration folder (owner-only, replaced atomically, edited under
// the file lock "env.sh.lock"), holds one line per name, sorted by name, of two kinds:
//     export NAME='value'      the name has this value ("'" written '\'')
//     unset NAME               the name is hidden, whatever the user's own files say
// While the file holds an entry, a block
//     # >>> vorn >>>
//     if [ -f '<absolute path of env.sh>' ]; then . '<absolute path of env.sh>'; fi
//     # <<< vorn <<<
// stands at the end of ~/.profile and ~/.bashrc (each created when missing) and of ~/.zshrc
// (only when that exists), after the user's own lines, so our entries win. The block comes with
// the first entry and goes with the last; the files are edited as lines (rc_block.hpp), so
// every byte outside the block stays as it was, and an empty file stays an empty file. A
// linked rc file is edited at its target. A missing rc file we create is noted in
// "env.sh.created" and removed again with the last entry; no other rc file is ever removed.
// An rc file that needs a change but is read-only stops the step before anything is written:
// "{path} 是只读文件，未做任何修改；请允许写入后重试".
//
// The program's own environment is the process overlay of core/process: a set entry sets the
// name there, a cleared one unsets it, so every child started afterwards sees what new shells
// see.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn::core::os {

// One value listed from the user environment.
struct RegValue {
    std::string name;
    std::string value;

    bool operator==(const RegValue&) const = default;
};

// The key under which the user environment is listed.
inline constexpr std::string_view kUserEnvironmentKey = "HKCU\\Environment";

// A name a shell accepts: [A-Za-z_][A-Za-z0-9_]*.
bool is_env_var_name(std::string_view name);

// The set entries of env.sh in file order for kUserEnvironmentKey (ASCII case ignored); any
// other key, or a file that cannot be read: the empty list.
std::vector<RegValue> reg_query_values(std::string_view key);

// The value env.sh sets for exactly `name`; absent when it has no entry, an unset entry, or
// cannot be read.
std::optional<std::string> read_user_env_var(std::string_view name);

// Whether env.sh holds an unset entry for exactly `name` (false when it cannot be read).
bool user_env_var_cleared(std::string_view name);

// Sets `name` to `value` for new shells and our children. An entry of the same value writes
// nothing (the overlay is set anyway). Errors: "环境变量名不合法：{name}",
// "环境变量 {name} 的值不能包含换行或空字符" (CR, LF or NUL), and "写入用户环境变量 {name} 失败"
// with the system's cause; nothing is written on a refusal.
core::Status set_user_env_var(std::string_view name, std::string_view value);

// Hides `name` from new shells and our children (an "unset" entry; the overlay unsets it),
// whatever the user's own files set. Errors as set_user_env_var.
core::Status clear_user_env_var(std::string_view name);

// Drops our entry for `name`, of either kind, so new shells see the user's own definition
// again. The overlay: a set entry's name is unset (the value we set leaves our environment
// too, also when the program started with it from an earlier env.sh); a cleared name, or one
// without an entry, is forgotten, so the value the program started with shows again. Never
// fails; a failure to write is logged.
void delete_user_env_var(std::string_view name);

// "<configuration folder>/env.sh", absolute.
core::Result<std::filesystem::path> user_env_file();

}  // namespace vorn::core::os
