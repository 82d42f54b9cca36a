#pragma once
// The command-safety screen: before the agent runs a command that a model proposed, it asks
// whether the command could change anything (`needs_approval`) and, when it could, whether the
// authorisation mode still lets it run without asking (`auto_approves`).
//
// The screen is a set of pure functions of the command text, all working on the one reading of
// it that `read_shell` gives (words as bash reads them). It is deliberately strict: every
// command between control operators is judged, and so is every text a substitution or a
// here-document runs; `$(`, backquotes, `<(` and `>(` count as writes wherever they stand,
// inside quotes too; every `>` but a descriptor copy or close (`2>&1`, `>&-`) is a write; a
// leading `NAME=value` word makes a command need approval; and only programs that cannot start
// others or write count as read-only, some of them (sed, git branch, git remote, uniq) only with
// their read-only forms.
//
// Programs that run programs (env with -S, time, nice, nohup, timeout, stdbuf, command, builtin,
// sudo, doas, xargs, find -exec, sort's compressor, rg's preprocessor, sed's "e", alias and trap
// texts) are judged by what they run, and so are the bodies of functions and the commands after
// reserved words ("time", "!", "{", "if", "case", …). The "auto" mode runs unasked only commands
// whose every program is read-only or a known file-writing program with its known options
// (touch, mkdir, cp, mv, ln, tee, patch, tar, sed -i, redirections, git's adding subcommands);
// everything else waits as a destructive program does: unknown programs, launchers, editors,
// interpreters, build tools, a program name that is not written plainly, eval, exec, source and
// nested shells, deletions and wipes, git subcommands that delete or change the repository's
// configuration, writes to git's control files, assignments that change how programs run. What
// the reader cannot read through (an unclosed form, a construct not read) and the dangerous
// forms (the patterns, and deleting, wiping or taking the rights of "/", the home folder or a
// disk in any option order, a fork bomb under any name) are asked in every mode. Forms the
// reader does not read as bash does (an array subscript in a test, in arithmetic or in a builtin
// that assigns, "$[", a here-document delimiter holding an expansion, a carriage return, a
// "${…}" holding a transformation, a quote or a substitution, git's own options before its
// subcommand, an abbreviated long option, "date --set", a program given by a relative path, a
// function named like a program, xargs handing its input to a program runner) need approval
// and wait in the "auto" mode.
//
// The screen decides only whether to ask: a command that runs without a go-ahead runs in the
// sandbox (sandbox.hpp), which decides what it can do.

#include <optional>

#include "agent/run/secret_paths.hpp"
#include "agent/state/records.hpp"
#include <string>
#include <string_view>
#include <vector>

namespace vorn::agent {

inline constexpr std::string_view held_note_zh = "这条会改文件，我先放在这里。";
inline constexpr std::string_view held_note_en = "This would change files, so I'm holding it here.";

// True when the command could change something.
bool needs_approval(std::string_view command);
// True when the command may run without asking in `mode`. A dangerous command never does, nor
// one that the reader cannot read through.
bool auto_approves(AuthMode mode, std::string_view command);

// The same for a command run at `place`: in the "ask" and "auto" modes, a command that can read
// a secret file of the configuration folder (by any path, pattern or program, or from a folder
// above the files) also needs the user's go-ahead.
bool needs_approval(std::string_view command, const ScreenPlace& place);
bool auto_approves(AuthMode mode, std::string_view command, const ScreenPlace& place);

// True for texts that hold one of the dangerous patterns ("rm -rf /", "mkfs", "dd if=", ...),
// or "rm " together with " --no-preserve-root", " / " or a trailing " /".
bool is_dangerous_command(std::string_view text);
// The text without its comments: an unquoted "#" that begins a word (as bash splits words)
// drops the rest of its line (the line feed stays).
std::string strip_shell_comments(std::string_view text);
// The trimmed texts of the simple commands, split at bash's control operators (";", line feeds,
// "&", "&&", "|", "|&", "||", "(", ")", ";;"); here-document bodies belong to none. An "&" or
// "|" that belongs to a redirection (">&", "<&", "&>", ">|") separates nothing.
std::vector<std::string> split_command_segments(std::string_view text);
// The program a segment runs (its first command's words as bash reads them), past leading
// assignments and up to four wrappers (env, time, nice, nohup, stdbuf, command, timeout);
// nullopt when there is none.
std::optional<std::string> segment_program_name(std::string_view segment);
// The lower-cased word after "git" that does not begin with "-".
std::optional<std::string> git_subcommand(std::string_view segment);
// True when the program (lower-cased name) writes files with these arguments: tee; find with
// -exec/-ok/-delete/-fprint…/-fls; sort with an -o option or --output; uniq with two file
// operands; tree -o; rg --pre; file -C; git with a word beginning --out.
bool segment_writes_files(std::string_view program, std::string_view segment);
// True when the segment only reads.
bool is_read_only_segment(std::string_view segment);

}  // namespace vorn::agent
