#pragma once
// The screen's judge, shared by the files that judge one kind of thing each: screen.cpp (the
// reader's commands, assignments and the secret-file look), screen_wrappers.cpp (programs that
// run programs), screen_programs.cpp (single programs), screen_git.cpp and screen_danger.cpp.

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/secret_paths.hpp"
#include "agent/run/shell_words.hpp"

namespace vorn::agent::screening {

using Words = std::span<const ShellWord>;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
inline bool is_short_cluster(std::string_view t) { return t.size() >= 2 && t[0] == '-' && t[1] != '-'; }
inline bool is_plain(const ShellWord& w) { return !w.quoted && !w.dynamic; }

inline std::string base_name(std::string_view text) {
    std::size_t slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

inline bool starts_with_dash(std::string_view t) { return !t.empty() && t.front() == '-'; }

// The value of an option: after "=" in the same word, else the next word (index moved to it).
inline std::optional<ShellWord> option_value(Words args, std::size_t& i, std::string_view attached) {
    if (!attached.empty()) return ShellWord{std::string(attached), std::string(attached), false, args[i].dynamic, std::string(attached)};
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
}

enum class Verdict { Read = 0, Write = 1, Hold = 2 };

inline Verdict worst(Verdict a, Verdict b) { return std::max(a, b); }

constexpr int max_depth = 12;

// The wrappers of the program-name rule (env, time, nice, nohup, stdbuf, command, timeout).
bool is_wrapper(std::string_view name);

// A command that deletes, wipes, empties, moves or takes the rights of a vital path, or formats
// a disk, with its options in any order and behind any wrapper.
bool destroys_system(const ShellCommand& c);

// The words of a segment's first command, as bash reads them.
std::vector<std::string> segment_words(std::string_view segment);

// Judges a command text: what its commands would do, looked at through every program that runs
// another. Hold: the command changes things in a way that even the "auto" mode does not let
// run unasked (a destructive program, a nested shell, inline code, a program name that is not
// written plainly, anything not read here).
class Judge {
public:
    bool dangerous = false;    // a dangerous pattern in the words as bash reads them
    bool unsure = false;       // a form the reader does not read: asked in every mode
    std::string plain_texts;   // the words of every command, as bash reads them, for the path check

    Judge() = default;
    explicit Judge(const SecretFiles* secrets) : secrets_(secrets) {
        if (secrets_) bases_.push_back(secrets_->place().work_dir);
    }

    bool reads_secret = false;  // a command can read a secret file of the configuration folder

    Verdict script(std::string_view text, int depth);

    std::string without_comments;

private:
    std::vector<std::string> functions_;  // defined in the text: their bodies are judged where they stand
    const SecretFiles* secrets_ = nullptr;
    std::vector<std::filesystem::path> bases_;  // the folders its commands may run in (cd included)
    std::vector<std::string> assigned_;         // variables the command sets itself

    // ---- the reader's commands (screen.cpp) ----
    static std::optional<std::string> plain_program(const ShellCommand& c);
    static bool shows_no_content(const ShellCommand& c);
    void look_for_secrets(const ShellScript& sh);
    Verdict command(Words w, bool unknown_tail, int wrapped, int depth);
    static bool harmless_assignment(std::string_view raw, bool before_program);

    // ---- single programs (screen_programs.cpp) ----
    Verdict program(Words w, bool unknown_tail, int wrapped, int depth);
    Verdict named_program(const ShellWord& value, int wrapped, int depth);
    static bool opens_a_file(Words args);
    Verdict find(Words args, bool unknown_args, int wrapped, int depth);
    Verdict sort(Words args, bool unknown_args, int wrapped, int depth);
    Verdict sed(Words args, bool unknown_args, int depth);
    Verdict rg(Words args, bool unknown_args, int wrapped, int depth);
    Verdict code_arguments(std::string_view name, Words args, int depth);
    static bool is_interpreter(std::string_view name);

    // ---- programs that run programs (screen_wrappers.cpp) ----
    Verdict inner(Words rest, bool unknown_tail, int wrapped, int depth);
    Verdict env(Words args, bool unknown_tail, int wrapped, int depth);
    Verdict time(Words args, bool unknown_tail, int wrapped, int depth);
    Verdict nice(Words args, bool unknown_tail, int wrapped, int depth);
    Verdict nohup(Words args, bool unknown_tail, int wrapped, int depth);
    Verdict timeout(Words args, bool unknown_tail, int wrapped, int depth);
    Verdict stdbuf(Words args, bool unknown_tail, int wrapped, int depth);
    Verdict command_builtin(Words args, bool unknown_tail, int wrapped, int depth);
    Verdict privileged(std::string_view name, Words args, bool unknown_tail, int wrapped, int depth);
    Verdict xargs(Words args, int wrapped, int depth);

    // ---- git (screen_git.cpp) ----
    Verdict git(Words args, bool unknown_args);
    static Verdict git_write(const std::string& sub, const std::vector<std::string_view>& tokens, std::size_t i);
};

}  // namespace vorn::agent::screening
