/*
 * Prepares, once per process, what makes git calls run under restrictions: environment settings
 * and, when both git and bash are found, a temporary folder with a bash script named git. The
 * prelude, a shell line, puts that folder first on PATH, so the script sees each call made by name
 * and passes it on to the real program. Each early return in make_guard hands back the environment
 * settings without the prelude.
 */
#include "agent/run/git_guard.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/process/run.hpp"

namespace vorn::agent {

namespace {

// Single-quoted for the shell.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Closes the quotes, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The guard: finds the subcommand past git's own options; for a subcommand that reads, every
// driver key of the repository's configuration that names a program is set empty for this run
// (the text of a driver is only looked up, never run), and diff-like output leaves external
// diffs and text conversions out.
constexpr const char* guard_script = R"GUARD(#!__BASH__
real=__REAL__
args=("$@")
n=0
sub=
while [ "$n" -lt "${#args[@]}" ]; do
  case ${args[$n]} in
    -C|-c|--git-dir|--work-tree|--namespace|--super-prefix|--config-env|--exec-path|--attr-source) n=$((n + 2)) ;;
    -*) n=$((n + 1)) ;;
    *) sub=${args[$n]}; break ;;
  esac
done
case $sub in
  status|diff|log|show|whatchanged|branch|remote|rev-parse|blame|grep|ls-files|ls-tree|cat-file|describe|shortlog|reflog|show-ref|show-branch|for-each-ref|range-diff|config) ;;
  *) exec "$real" "$@" ;;
esac
own=("${args[@]:0:$n}")
off=()
while IFS= read -r key; do
  [ -n "$key" ] && off+=(-c "$key=")
done < <("$real" "${own[@]}" config --includes --name-only --get-regexp '^(filter\..*\.(clean|smudge|process)|diff\..*\.(command|textconv)|remote\..*\.(uploadpack|receivepack|proxy))$' 2>/dev/null)
extra=()
case $sub in
  diff|log|show|whatchanged|range-diff) extra=(--no-ext-diff --no-textconv) ;;
  blame|grep) extra=(--no-textconv) ;;
esac
exec "$real" "${own[@]}" -c core.fsmonitor=false -c core.sshCommand=ssh -c credential.helper= "${off[@]}" "$sub" "${extra[@]}" "${args[@]:$((n + 1))}"
)GUARD";

// The guard's folder, removed when the program ends.
std::filesystem::path& guard_folder() {
    static std::filesystem::path dir;
    return dir;
}

void remove_guard_folder() {
    // With the error code, a failed removal doesn't throw out of the exit handler.
    std::error_code ec;
    if (!guard_folder().empty()) std::filesystem::remove_all(guard_folder(), ec);
}

GitGuard make_guard() {
    GitGuard g;
    const std::pair<const char*, const char*> settings[] = {
        {"core.fsmonitor", "false"}, {"core.pager", "cat"}, {"log.showSignature", "false"}};
    // Git reads this many numbered pairs: three settings give the keys GIT_CONFIG_KEY_0 to
    // GIT_CONFIG_KEY_2.
    g.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(std::size(settings)));
    for (std::size_t i = 0; i < std::size(settings); ++i) {
        g.env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), settings[i].first);
        g.env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), settings[i].second);
    }
    g.env.emplace_back("GIT_PAGER", "cat");
    g.env.emplace_back("GIT_EDITOR", "true");
    g.env.emplace_back("GIT_SEQUENCE_EDITOR", "true");
    g.env.emplace_back("GIT_EXTERNAL_DIFF", std::nullopt);

    // The script starts git by the path found here; by name alone it would find itself on the
    // changed PATH.
    const auto real = core::process::find_program("git");
    const auto bash = core::process::find_program("bash");
    if (!real || !bash) return g;
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return g;
    std::string pattern = (base / "vorn-git-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the name of the new folder.
    if (!mkdtemp(pattern.data())) return g;
    const std::filesystem::path dir = pattern;
    guard_folder() = dir;
    // Registered after the folder's static path was constructed, so the handler runs before that
    // path is destroyed.
    std::atexit(remove_guard_folder);
    std::string script = guard_script;
    script.replace(script.find("__REAL__"), 8, quoted(real->string()));
    // Unquoted, unlike the git path, because a #! line is not parsed by a shell.
    script.replace(script.find("__BASH__"), 8, bash->string());
    {
        std::ofstream out(dir / "git", std::ios::binary | std::ios::trunc);
        out << script;
        if (!out) return g;
    }
    if (::chmod((dir / "git").c_str(), 0700) != 0) return g;
    g.prelude = "PATH=" + quoted(dir.string()) + ":\"$PATH\"\n";
    return g;
}

}  // namespace

const GitGuard& git_guard() {
    static const GitGuard guard = make_guard();
    return guard;
}

}  // namespace vorn::agent
