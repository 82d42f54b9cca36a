/*
 * Finds the files a shell command writes by reading its text, and uses them to run a read-back
 * after a successful write. The read-back becomes a further step in the caller's list and counts
 * against its budget. Output passes through masking before it is sent or stored: first by field
 * name, then by the configured keys. A separate path writes a built-in game page and opens it, and
 * reports that in the same form as a command step.
 */
#include "agent/run/write_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/state/chat_store.hpp"
#include "agent/model/model_messages.hpp"
#include "agent/model/reply_action.hpp"
#include "agent/model/reply_phrases.hpp"
#include "agent/run/screen.hpp"
#include "agent/run/shell_runner.hpp"
#include "agent/model/support.hpp"
#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "core/os/open.hpp"

namespace vorn::agent {

namespace {

// Keeps the first-seen order and drops repeats, so a file written twice is listed once. A leading
// "-" marks an option and not a path.
void add_path(std::vector<std::string>& paths, std::string_view p) {
    if (p.empty() || p.front() == '-') return;
    if (std::find(paths.begin(), paths.end(), p) != paths.end()) return;
    paths.emplace_back(p);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Strips whole runs of either quote from each end without pairing them. The result is a view into
// the argument and must not outlive it.
std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    return s;
}

// Scans for ">" outside quotes and takes the word after it. In echo "a > b" > out.txt the first
// ">" is inside double quotes and is passed over, so out.txt is the one path found.
void redirection_targets(std::string_view text, std::vector<std::string>& paths) {
    enum class Q { None, Single, Double } q = Q::None;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (q == Q::Single) {
            if (c == '\'') q = Q::None;
            ++i;
            continue;
        }
        if (q == Q::Double) {
            // Skips the escaped character, so \" does not close the string. A backslash at the
            // very end moves i past the size, and the loop condition then ends the scan.
            if (c == '\\') i += 2;
            else {
                if (c == '"') q = Q::None;
                ++i;
            }
            continue;
        }
        if (c == '\'') { q = Q::Single; ++i; continue; }
        if (c == '"') { q = Q::Double; ++i; continue; }
        if (c != '>') { ++i; continue; }
        ++i;
        if (i < text.size() && text[i] == '>') ++i;
        while (i < text.size() && ascii_space(text[i])) ++i;
        if (i >= text.size()) return;
        // A descriptor copy such as 2>&1 or a process substitution names no file here. The scan
        // goes on from this character, so a later redirection is still found.
        if (text[i] == '&' || text[i] == '(') continue;
        std::size_t start = i;
        while (i < text.size() && !ascii_space(text[i]) && std::string_view("&;<>|").find(text[i]) == std::string_view::npos)
            ++i;
        add_path(paths, strip_quotes(text.substr(start, i - start)));
    }
}

}  // namespace

// Comments go first, so a ">" inside one is not taken for a redirection. Redirection targets are
// listed ahead of the paths named by programs: cp a b && echo hi > c gives c, then b.
std::vector<std::string> written_paths(std::string_view command) {
    std::vector<std::string> paths;
    const std::string text = strip_shell_comments(command);
    redirection_targets(text, paths);
    for (const auto& segment : split_command_segments(text)) {
        auto name = segment_program_name(segment);
        if (!name) continue;
        std::string program = core::text::ascii_lower(*name);
        auto args = command_path_args(segment);
        if (program == "cp" || program == "mv" || program == "install") {
            // The destination is the last argument; the ones before it are read.
            if (!args.empty()) add_path(paths, args.back());
        } else if (program == "tee") {
            for (const auto& a : args) {
                if (a.front() != '-') {
                    add_path(paths, a);
                    break;
                }
            }
        } else if (program == "touch" || program == "mkdir") {
            for (const auto& a : args) add_path(paths, a);
        }
    }
    return paths;
}

namespace {

// Creates `path` with `bytes`, failing when it already exists.
core::Status create_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL makes the call fail if the name is taken, so a file of the user's is never
    // overwritten, and no separate existence test can go stale in between.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return core::fail(core::fs::os_error(errno));
    std::size_t written = 0;
    // write() may take fewer bytes than asked, so the loop resumes at the offset reached. A call
    // interrupted by a signal before writing is repeated.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, as close() may change errno.
            int e = errno;
            ::close(fd);
            return core::fail(core::fs::os_error(e));
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return core::fail(core::fs::os_error(errno));
    return {};
}

}  // namespace

namespace {

// "-" and "." belong to a name, so x-api-key is judged as one field and not as three words.
bool is_field_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Case and dashes are evened out first: X-Api-Key becomes x_api_key and matches by its ending.
// "token" matches anywhere, so max_tokens counts as well; keeps_value() is what leaves its number
// readable.
bool is_secret_field(std::string_view name) {
    std::string n = core::text::ascii_lower(name);
    std::replace(n.begin(), n.end(), '-', '_');
    return n.ends_with("api_key") || n.ends_with("apikey") || n.find("token") != std::string::npos || n == "authorization" ||
           n.ends_with("_authorization");
}

// Values left as they are: empty ones, those already holding a mask, JSON literals, the start of
// an array or object, and plain numbers. So max_tokens: 4096 stays intact. The empty test must
// come first, since front() needs a character.
bool keeps_value(std::string_view v) {
    if (v.empty() || v.find("****") != std::string_view::npos) return true;
    if (v == "true" || v == "false" || v == "null" || v.front() == '[' || v.front() == '{') return true;
    return v.find_first_not_of("0123456789.-") == std::string_view::npos;
}

bool is_scheme(std::string_view w) {
    std::string s = core::text::ascii_lower(w);
    return s == "bearer" || s == "basic" || s == "token" || s == "digest";
}

}  // namespace

// Copies the text through and replaces just the values of secret-looking fields, so quotes,
// separators and blanks stay as they were. It handles JSON, headers and assignments alike: a name,
// perhaps a closing quote, then "=" or ":", then the value.
std::string mask_secret_fields(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (!is_field_char(text[i]) || (i > 0 && is_field_char(text[i - 1]))) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < n && is_field_char(text[end])) ++end;
        out.append(text.substr(i, end - i));
        const bool secret = is_secret_field(text.substr(i, end - i));
        i = end;
        if (!secret) continue;
        // [closing quote] [blanks] "=" or ":" [blanks]
        std::size_t j = i;
        if (j < n && (text[j] == '"' || text[j] == '\'')) ++j;
        while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
        // No separator follows, so this is a plain mention of the name. j was only a look ahead; i
        // still stands right after the name, and the main loop copies what j passed over.
        if (j >= n || (text[j] != '=' && text[j] != ':')) continue;
        ++j;
        while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
        out.append(text.substr(i, j - i));
        i = j;
        // Returns the index where the value ends. A quoted value runs to the same quote or the
        // line's end, stepping over escapes. An unquoted one ends at a blank or a delimiter: in
        // token=abc&x=1 it is abc. Both quotes are delimiters, so the closing quote around a whole
        // header is not swallowed.
        auto take_value = [&](std::size_t from, char quote) {
            std::size_t k = from;
            if (quote) {
                while (k < n && text[k] != quote && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
            } else {
                while (k < n && std::string_view(" \t\r\n,;}]&\"'").find(text[k]) == std::string_view::npos) ++k;
            }
            // An escape at the very end steps two characters and can pass n by one.
            return std::min(k, n);
        };
        char quote = (i < n && (text[i] == '"' || text[i] == '\'')) ? text[i] : '\0';
        if (quote) out += text[i++];
        std::size_t value_end = take_value(i, quote);
        std::string_view value = text.substr(i, value_end - i);
        // "Bearer <credentials>": the scheme stays.
        std::size_t space = value.find(' ');
        // Inside quotes the value still holds the scheme: "Bearer abc" is split at the blank,
        // "Bearer " is copied, and abc is left to mask.
        if (quote && space != std::string_view::npos && is_scheme(value.substr(0, space))) {
            out.append(value.substr(0, space + 1));
            i += space + 1;
            value = value.substr(space + 1);
        } else if (!quote && is_scheme(value) && value_end < n && text[value_end] == ' ') {
            // Without quotes the value stopped at the blank and is just the scheme. The next word
            // is the credential, so it is read as the value instead; otherwise Bearer would be
            // masked and abc shown.
            out.append(value);
            out += ' ';
            i = value_end + 1;
            value_end = take_value(i, '\0');
            value = text.substr(i, value_end - i);
        }
        if (keeps_value(value)) {
            out.append(value);
        } else {
            out += core::text::mask_api_key(value);
        }
        // Moves by the length of the original value, not of its mask. A closing quote is then
        // copied by the main loop as ordinary text.
        i += value.size();
    }
    return out;
}

// The two passes complement each other: the first finds values by their field's name even if they
// are not configured, the second looks for the configured keys wherever they stand.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
    return core::text::mask_keys_in(mask_secret_fields(text), secrets);
}

void verify_write_step(const std::filesystem::path& work_dir, const std::string& command, const MeStep& step,
                       bool chinese, const RunLimits& limits, StepSink& sink, std::vector<MeStep>& steps,
                       std::size_t& commands_run, const std::atomic<bool>* stop,
                       const std::vector<std::string>& secrets, const CommandSandbox* sandbox) {
    // A command that failed, timed out or has no exit code gets no read-back.
    if (!step.exit_code || *step.exit_code != 0 || step.timed_out) return;
    if (!needs_approval(command)) return;
    // A read-back carries this label as its note, so it is not itself checked. The label set below
    // must keep containing one of these two texts.
    if (step.note.find("写后核对") != std::string::npos || step.note.find("verify write") != std::string::npos) return;
    if (commands_run >= limits.max_commands) return;
    auto script = verify_write_script(written_paths(command));
    if (!script) return;
    if (stop && stop->load()) return;
    const std::string label = pick_lang(chinese, "写后核对", "verify write");
    sink.emit(running_event(label, *script));
    // No stop flag is handed down: a stop is honoured just before the start, and after that the
    // time limit bounds the check.
    CommandOutcome outcome =
        run_shell_command(work_dir, *script, limits.command_timeout, limits.output_limit, nullptr, sandbox);
    outcome.output = mask_secrets(std::move(outcome.output), secrets);
    MeStep check = make_step(*script, label, outcome);
    sink.emit(ran_step_event(check));
    // Both the list and the counter are the caller's, so the check shows up as a step and uses up
    // one command.
    steps.push_back(std::move(check));
    ++commands_run;
}

core::Result<TurnOutcome> write_demo_fallback(const std::filesystem::path& work_dir, const MiniGame& game, bool chinese,
                                              StepSink& sink) {
    const std::string file_name(game.file_name);
    const std::filesystem::path target = work_dir / file_name;
    if (auto made = core::fs::create_folders(target.parent_path()); !made) return core::fail(made.error().message);
    const std::string note = pick_lang(chinese, "模型写不全长代码块，我改用内置紧凑模板写好并打开。",
                                       "The model could not finish a long fence; using a built-in compact template "
                                       "and opening it.");
    // Nothing runs through the shell here. The record starts with "#", so even as a command line
    // it would be just a comment.
    const std::string command = "# demo fallback → " + file_name;
    sink.emit(running_event(note, command));
    if (auto written = create_new_file(target, game.html); !written)
        return core::fail("写入 " + file_name + " 失败：" + written.error().message);
    // A failure to open is not an error of the fallback, as the file is already written. It shows
    // as exit code 1 in the step and as a different reply.
    auto opened = core::os::open_in_explorer(target);
    std::string output = "wrote " + core::fs::display(target) + " (" + std::to_string(game.html.size()) + " bytes)";
    output += opened ? "\nopened " + core::fs::display(target) : "\nopen failed: " + opened.error().chain();
    MeStep step{command, output, opened ? 0 : 1, false, false, note};
    sink.emit(ran_step_event(step));
    std::string reply;
    if (opened)
        reply = chinese ? "好了，已写入 " + file_name + " 并用默认应用打开。方向键控制，玩吧。"
                        : "Done — wrote " + file_name + " and opened it. Arrow keys to play.";
    else
        reply = chinese ? "已经写好 " + file_name + "，但自动打开失败了，你可以手动打开项目目录里的文件。"
                        : "Wrote " + file_name + ", but auto-open failed — open it from the project folder.";
    return TurnOutcome{std::move(reply), {std::move(step)}, std::nullopt};
}

}  // namespace vorn::agent
