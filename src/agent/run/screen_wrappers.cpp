// The screen's programs that run programs: env, time, nice, nohup, timeout, stdbuf, command,
// sudo and doas, xargs; each judged by what it runs.

#include <algorithm>
#include <array>

#include "agent/run/screen.hpp"
#include "agent/run/screen_judge.hpp"
#include "core/text/text.hpp"

namespace vorn::agent::screening {

using core::text::ascii_lower;

namespace {

// The wrapper programs of the program-name rule.
constexpr std::array<std::string_view, 7> wrappers{"env", "time", "nice", "nohup", "stdbuf", "command", "timeout"};

// What a wrapper's option word asks of the walk through its options.
enum class Step {
    Next,     // an option: go on
    Last,     // an option after which only the command follows
    Operand,  // not an option: the command begins here
    Hold,     // not understood
};

// Walks a wrapper's options: `each(i)` is called with the index of each word (it may move the
// index past a value it takes), up to "--". The index where the command begins, or none when a
// word is not written plainly or `each` gives up.
template <class Each>
std::optional<std::size_t> walk_options(Words args, Each&& each) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].dynamic) return std::nullopt;
        if (args[i].text == "--") return i + 1;
        switch (each(i)) {
            case Step::Next: break;
            case Step::Last: return i + 1;
            case Step::Operand: return i;
            case Step::Hold: return std::nullopt;
        }
    }
    return args.size();
}

// A long option "--name" or "--name=value".
struct LongOption {
    std::string_view name;
    std::string_view attached;  // after "=" (empty without one)
    bool has_value = false;     // an "=" was written
};

LongOption long_option(std::string_view t) {
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return {t, {}, false};
    return {t.substr(0, eq), t.substr(eq + 1), true};
}

// The option of a cluster of short options ("-abc", "-uNAME") that took a value; letter '\0'
// when none did.
struct ShortOption {
    char letter = '\0';
    ShellWord value;
};

// Letters of `flags` take nothing; the first letter of `valued` takes the rest of the word or,
// when that is empty, the next word (the index moves to it). None for any other letter or a
// missing value.
std::optional<ShortOption> short_cluster(Words args, std::size_t& i, std::string_view flags, std::string_view valued) {
    const std::string_view t = args[i].text;
    for (std::size_t j = 1; j < t.size(); ++j) {
        const char c = t[j];
        if (flags.find(c) != std::string_view::npos) continue;
        if (valued.find(c) == std::string_view::npos) return std::nullopt;
        auto v = option_value(args, i, t.substr(j + 1));
        if (!v) return std::nullopt;
        return ShortOption{c, std::move(*v)};
    }
    return ShortOption{};
}

}  // namespace

bool is_wrapper(std::string_view name) { return in(wrappers, name); }

Verdict Judge::inner(Words rest, bool unknown_tail, int wrapped, int depth) {
    if (rest.empty()) return Verdict::Read;
    return command(rest, unknown_tail, wrapped + 1, depth);
}

Verdict Judge::env(Words args, bool unknown_tail, int wrapped, int depth) {
    Verdict own = Verdict::Read;
    std::optional<std::string> split;
    const auto end = walk_options(args, [&](std::size_t& i) {
        const std::string& t = args[i].text;
        if (t == "-") return Step::Next;
        if (t.starts_with("--")) {
            const LongOption o = long_option(t);
            auto is = [&](std::string_view full) { return o.name.size() > 3 && full.starts_with(o.name); };
            if (is("--ignore-environment") || is("--null") || is("--debug") || is("--list-signal-handling") ||
                is("--default-signal") || is("--ignore-signal") || is("--block-signal"))
                return Step::Next;
            if (is("--unset") || is("--chdir")) return option_value(args, i, o.attached) ? Step::Next : Step::Hold;
            if (is("--split-string")) {
                auto v = option_value(args, i, o.attached);
                if (!v) return Step::Hold;
                split = v->text;
                return Step::Last;
            }
            return Step::Hold;
        }
        if (t.size() > 1 && t[0] == '-') {
            const auto o = short_cluster(args, i, "i0v", "uCS");
            if (!o) return Step::Hold;
            if (o->letter != 'S') return Step::Next;
            split = o->value.text;
            return Step::Last;
        }
        if (t.find('=') != std::string::npos && t.front() != '=') {
            own = worst(own, harmless_assignment(t, true) ? Verdict::Write : Verdict::Hold);  // an assignment
            return Step::Next;
        }
        return Step::Operand;
    });
    if (!end) return Verdict::Hold;
    const Words rest = args.subspan(std::min(*end, args.size()));
    // An environment emptied or cut down loses the git guard.
    const bool trimmed = std::any_of(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(std::min(*end, args.size())),
                                     [](const ShellWord& a) { return a.text == "-" || (a.text.starts_with("-") && !a.text.starts_with("--") && a.text.find_first_of("iu") != std::string::npos) || a.text.starts_with("--i") || a.text.starts_with("--u"); });
    if (trimmed && std::any_of(rest.begin(), rest.end(), [](const ShellWord& a) { return ascii_lower(base_name(a.text)) == "git"; }))
        return Verdict::Hold;
    if (!split) return worst(own, inner(rest, unknown_tail, wrapped, depth));
    // -S splits its text into words of its own (quotes, escapes and ${…} not read here).
    if (split->find_first_of("\\$'\"#`") != std::string::npos) return Verdict::Hold;
    std::vector<ShellWord> words;
    std::size_t p = 0;
    while (p < split->size()) {
        while (p < split->size() && std::string_view(" \t\n").find((*split)[p]) != std::string_view::npos) ++p;
        std::size_t b = p;
        while (p < split->size() && std::string_view(" \t\n").find((*split)[p]) == std::string_view::npos) ++p;
        if (p > b) words.push_back(ShellWord{split->substr(b, p - b), split->substr(b, p - b), false, false, split->substr(b, p - b)});
    }
    for (const auto& r : rest) words.push_back(r);
    // What it runs is read like env's own arguments (assignments and options may follow).
    return worst(own, env(words, unknown_tail, wrapped + 1, depth));
}

Verdict Judge::time(Words args, bool unknown_tail, int wrapped, int depth) {
    Verdict own = Verdict::Read;
    const auto end = walk_options(args, [&](std::size_t& i) {
        const std::string& t = args[i].text;
        if (t.starts_with("--")) {
            const LongOption o = long_option(t);
            auto is = [&](std::string_view full) { return o.name.size() > 2 && full.starts_with(o.name); };
            if (is("--portability") || is("--verbose") || is("--quiet") || is("--append")) return Step::Next;
            if (is("--output") || is("--format")) {
                if (is("--output")) own = Verdict::Write;
                return option_value(args, i, o.attached) ? Step::Next : Step::Hold;
            }
            return Step::Hold;
        }
        if (t.size() > 1 && t[0] == '-') {
            const auto o = short_cluster(args, i, "pvqa", "of");
            if (!o) return Step::Hold;
            if (o->letter == 'o') own = Verdict::Write;
            return Step::Next;
        }
        return Step::Operand;
    });
    if (!end) return Verdict::Hold;
    return worst(own, inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth));
}

Verdict Judge::nice(Words args, bool unknown_tail, int wrapped, int depth) {
    const auto end = walk_options(args, [&](std::size_t& i) {
        const std::string& t = args[i].text;
        if (t == "-n" || t == "--adjustment") return option_value(args, i, {}) ? Step::Next : Step::Hold;
        if (t.starts_with("--adjustment=")) return Step::Next;
        if (t.size() > 1 && t[0] == '-') {
            std::string_view rest = std::string_view(t).substr(t[1] == 'n' ? 2 : 1);
            if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
            if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return Step::Hold;
            return Step::Next;
        }
        return Step::Operand;
    });
    if (!end) return Verdict::Hold;
    return inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth);
}

Verdict Judge::nohup(Words args, bool unknown_tail, int wrapped, int depth) {
    std::size_t i = 0;
    if (i < args.size() && args[i].text == "--") ++i;
    if (i < args.size() && starts_with_dash(args[i].text)) return Verdict::Hold;
    return inner(args.subspan(i), unknown_tail, wrapped, depth);
}

Verdict Judge::timeout(Words args, bool unknown_tail, int wrapped, int depth) {
    const auto end = walk_options(args, [&](std::size_t& i) {
        const std::string& t = args[i].text;
        if (t == "--preserve-status" || t == "--foreground" || t == "-v" || t == "--verbose") return Step::Next;
        if (t.starts_with("--signal=") || t.starts_with("--kill-after=")) return Step::Next;
        if (t == "--signal" || t == "--kill-after" || t == "-s" || t == "-k")
            return option_value(args, i, {}) ? Step::Next : Step::Hold;
        if (t.starts_with("-s") || t.starts_with("-k")) return Step::Next;
        if (starts_with_dash(t)) return Step::Hold;
        return Step::Operand;
    });
    if (!end) return Verdict::Hold;
    const std::size_t i = *end;
    if (i >= args.size()) return Verdict::Read;  // no duration: nothing runs
    if (args[i].dynamic) return Verdict::Hold;
    return inner(args.subspan(i + 1), unknown_tail, wrapped, depth);
}

Verdict Judge::stdbuf(Words args, bool unknown_tail, int wrapped, int depth) {
    const auto end = walk_options(args, [&](std::size_t& i) {
        const std::string& t = args[i].text;
        if (t.starts_with("--input=") || t.starts_with("--output=") || t.starts_with("--error=")) return Step::Next;
        if (t == "-i" || t == "-o" || t == "-e" || t == "--input" || t == "--output" || t == "--error")
            return option_value(args, i, {}) ? Step::Next : Step::Hold;
        if (t.size() > 2 && t[0] == '-' && (t[1] == 'i' || t[1] == 'o' || t[1] == 'e')) return Step::Next;
        if (starts_with_dash(t)) return Step::Hold;
        return Step::Operand;
    });
    if (!end) return Verdict::Hold;
    return inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth);
}

Verdict Judge::command_builtin(Words args, bool unknown_tail, int wrapped, int depth) {
    bool names_only = false;
    const auto end = walk_options(args, [&](std::size_t& i) {
        const std::string& t = args[i].text;
        if (!starts_with_dash(t)) return Step::Operand;
        for (char c : std::string_view(t).substr(1)) {
            if (c == 'v' || c == 'V') {
                names_only = true;
                return Step::Hold;
            }
            // -p searches a default PATH: past the git guard.
            return Step::Hold;
        }
        return Step::Next;
    });
    if (names_only) return Verdict::Read;  // only names what would run
    if (!end) return Verdict::Hold;
    return inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth);
}

Verdict Judge::privileged(std::string_view name, Words args, bool unknown_tail, int wrapped, int depth) {
    const bool sudo = name == "sudo";
    const std::string_view flags = sudo ? "AbEHknPS" : "n";
    const std::string_view valued = sudo ? "ugpCDhrtTU" : "u";
    const auto end = walk_options(args, [&](std::size_t& i) {
        const std::string& t = args[i].text;
        if (sudo && t.starts_with("--")) {
            if (t == "--preserve-env" || t.starts_with("--preserve-env=") || t == "--non-interactive" ||
                t == "--set-home" || t.starts_with("--user=") || t.starts_with("--group="))
                return Step::Next;
            if (t == "--user" || t == "--group") return option_value(args, i, {}) ? Step::Next : Step::Hold;
            return Step::Hold;  // --shell, --login, --edit and anything else
        }
        if (t.size() > 1 && t[0] == '-')
            return short_cluster(args, i, flags, valued) ? Step::Next : Step::Hold;  // -s, -i, -e, …: Hold
        return Step::Operand;
    });
    if (!end) return Verdict::Hold;
    // It runs with other rights: never read-only. Its command is judged as usual after
    // assignments, which sudo takes too.
    return worst(Verdict::Hold, inner(args.subspan(std::min(*end, args.size())), unknown_tail, wrapped, depth));
}

Verdict Judge::xargs(Words args, int wrapped, int depth) {
    std::optional<std::string> replace;
    const auto end = walk_options(args, [&](std::size_t& i) {
        const std::string& t = args[i].text;
        if (t.starts_with("--")) {
            const LongOption o = long_option(t);
            static constexpr std::array<std::string_view, 8> flags{
                "--null", "--no-run-if-empty", "--verbose", "--interactive", "--exit", "--open-tty", "--show-limits", "--eof"};
            static constexpr std::array<std::string_view, 7> valued{
                "--arg-file", "--delimiter", "--max-lines", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"};
            if (o.name == "--replace") {
                replace = o.has_value ? std::string(o.attached) : std::string("{}");
                return Step::Next;
            }
            if (in(flags, o.name)) return Step::Next;
            if (in(valued, o.name)) return o.has_value || option_value(args, i, {}) ? Step::Next : Step::Hold;
            return Step::Hold;
        }
        if (t.size() > 1 && t[0] == '-') {
            for (std::size_t j = 1; j < t.size(); ++j) {
                const char c = t[j];
                if (std::string_view("0rtpxo").find(c) != std::string_view::npos) continue;
                if (c == 'e' || c == 'l') break;  // optional value in the same word
                if (c == 'i') {
                    replace = j + 1 < t.size() ? t.substr(j + 1) : std::string("{}");
                    break;
                }
                if (std::string_view("adEILnPs").find(c) == std::string_view::npos) return Step::Hold;
                auto v = option_value(args, i, std::string_view(t).substr(j + 1));
                if (!v) return Step::Hold;
                if (c == 'I') replace = v->text;
                break;
            }
            return Step::Next;
        }
        return Step::Operand;
    });
    if (!end) return Verdict::Hold;
    const Words rest = args.subspan(std::min(*end, args.size()));
    if (rest.empty()) return Verdict::Read;  // echo
    // The program named by the input itself.
    if (replace && !replace->empty() && contains(rest.front().text, *replace)) return Verdict::Hold;
    return inner(rest, true, wrapped, depth);
}

}  // namespace vorn::agent::screening

namespace vorn::agent {

using namespace screening;

namespace {

bool is_assignment_text(std::string_view t) { return contains(t, "=") && t.front() != '-' && t.front() != '='; }

}  // namespace

std::optional<std::string> segment_program_name(std::string_view segment) {
    const auto words = segment_words(segment);
    std::size_t i = 0;
    while (i < words.size() && !words[i].empty() && is_assignment_text(words[i])) ++i;
    if (i == words.size()) return std::nullopt;
    std::string name = base_name(words[i]);
    if (name.empty()) return std::nullopt;
    int passed = 0;
    while (is_wrapper(name) && passed < 4) {
        ++passed;
        const std::string wrapper = name;
        ++i;
        bool found = false;
        while (i < words.size()) {
            std::string_view t = words[i];
            if (starts_with_dash(t)) {
                if (wrapper == "env" && (t == "-u" || t == "-C")) ++i;
                ++i;
                continue;
            }
            if (wrapper == "timeout" && !t.empty() && t.find_first_not_of("0123456789.") == std::string_view::npos) {
                ++i;
                continue;
            }
            if (!t.empty() && t.find('=') != std::string_view::npos && t.front() != '=') {
                ++i;
                continue;
            }
            found = true;
            break;
        }
        if (!found) return std::nullopt;
        name = base_name(words[i]);
        if (name.empty()) return std::nullopt;
    }
    return name;
}

}  // namespace vorn::agent
