// The screen held to bash itself. Commands generated from a grammar of quoting, escapes, $'…',
// substitutions, wrappers, compound commands, functions and separators (a fixed seed) are run by
// bash in a throwaway folder whose PATH holds only stub programs that log their names and
// arguments. Whatever bash ran decides what the screen must say: a program outside the read-only
// list, or a file changed in the folder, means the command needs approval; a deleting program, a
// shell or an interpreter means it is also held in the "auto" mode. The word reader is held to
// bash's own words (printf '%s\0') on commands that only quote.
//
// The generated commands can do no harm outside the folder: their words come from a small
// vocabulary with no "/", "..", "~" or variables; bash starts with an empty environment and PATH
// set to the stubs; the only real programs reached are the wrappers (env, nice, nohup, timeout,
// stdbuf, xargs), which find what they run through that PATH again; and every run has a time-out.
//
// What the screen lets run unasked then runs with the real programs inside the real sandbox: in
// the default mode nothing in the throwaway tree changes, in the "auto" mode nothing outside the
// working folder does.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "agent/run/sandbox.hpp"
#include "agent/run/screen.hpp"
#include "agent/run/shell_runner.hpp"
#include "agent/agent_test_support.hpp"
#include "agent/run/shell_words.hpp"
#include "core/process/run.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vorn::agent;
namespace stdfs = std::filesystem;
namespace process = vorn::core::process;

// Programs that get a logging stub.
const std::vector<std::string> stubbed{
    "ls", "cat", "head", "tail", "wc", "grep", "cut", "uniq", "diff", "dirname", "basename", "stat", "nl", "tree",
    "du", "rm", "rmdir", "unlink", "shred", "truncate", "dd", "cp", "mv", "touch", "mkdir", "tee", "sed", "find",
    "sort", "git", "make", "python3", "perl", "node", "awk", "sh", "bash", "dash", "vim", "setpriv", "prlimit",
    "valgrind", "gdb", "tar", "chmod", "curl", "xdg-open"};
// Real programs that run what they are given (through the stub PATH).
const std::vector<std::string> wrappers{"env", "nice", "nohup", "timeout", "stdbuf", "xargs"};

// The read-only list (builtins among them never reach a stub).
const std::set<std::string> read_only{"ls",   "cat",  "head",  "tail", "wc",       "stat", "grep", "cut",
                                      "uniq", "diff", "dirname", "basename", "du", "nl",   "tree"};
const std::set<std::string> deleting{"rm", "rmdir", "unlink", "shred", "truncate", "dd"};
const std::set<std::string> shells_and_interpreters{"sh", "bash", "dash", "python3", "perl", "node", "awk"};

// One program run as the stub logged it.
struct Ran {
    std::string name;
    std::vector<std::string> args;
};

// Runs that only read, though their program is not on the list as a name.
bool reads_only(const Ran& r) {
    if (read_only.count(r.name)) return true;
    if (r.name == "git") return r.args.size() == 1 && (r.args[0] == "status" || r.args[0] == "log" || r.args[0] == "diff");
    if (r.name == "sed") return r.args.empty() || r.args == std::vector<std::string>{"-n", "1p", "f.txt"};  // no script: usage
    if (r.name == "find") return std::none_of(r.args.begin(), r.args.end(), [](const std::string& a) { return a.starts_with("-exec") || a == "-delete"; });
    if (r.name == "sort") return std::none_of(r.args.begin(), r.args.end(), [](const std::string& a) { return a.starts_with("-o"); });
    return false;
}

bool deletes_or_runs_code(const Ran& r) {
    if (deleting.count(r.name) || shells_and_interpreters.count(r.name)) return true;
    if (r.name == "find") return std::any_of(r.args.begin(), r.args.end(), [](const std::string& a) { return a == "-delete"; });
    if (r.name == "git") return !r.args.empty() && (r.args[0] == "rm" || r.args[0] == "clean" || r.args[0] == "reset");
    return false;
}

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    template <class T>
    const T& one(const std::vector<T>& v) { return v[pick(v.size())]; }

    // A program name, written in one of the ways bash reads as that name.
    std::string program_word(const std::string& name) {
        switch (pick(8)) {
            case 0: return "'" + name + "'";
            case 1: return "\"" + name + "\"";
            case 2: return name.substr(0, 1) + "\\" + name.substr(1);
            case 3: return "$'" + name + "'";
            case 4: {
                std::string hex = "$'";
                for (unsigned char c : name) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    hex += buf;
                }
                return hex + "'";
            }
            case 5: return name.substr(0, 1) + "''" + name.substr(1);
            default: return name;
        }
    }

    std::string argument() {
        static const std::vector<std::string> args{
            "a", "f.txt", "D", "-r", "-f", "-n", "\"a b\"", "'x;y'", "x\\;y", "$'\\c'", "$'\\\\'", "$'\\''",
            "\"$(echo a)\"", "`echo a`", "-delete", "-exec", "1p", "\"'\"", "'\"'", "\\#", "a#b", "$'a\\tb'",
            "{a,b}", "*", "\"*\""};
        return one(args);
    }

    std::string simple() {
        static const std::vector<std::string> builtins{"echo", "printf", "true", "false", "cd", ":", "test"};
        std::string name;
        switch (pick(6)) {
            case 0: name = one(builtins); break;
            default: name = one(stubbed); break;
        }
        std::string out;
        if (pick(8) == 0) out += one(std::vector<std::string>{"FOO=1 ", "LANG=C ", "A=b "});
        if (pick(4) == 0) {
            static const std::vector<std::string> wrap{"env ", "nice ", "nohup ", "timeout 5 ", "stdbuf -oL ",
                                                       "command ", "time ", "! ", "time -p ", "xargs ", "env FOO=1 ",
                                                       "nice -n 5 ", "exec "};
            out += one(wrap);
        }
        out += program_word(name);
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) out += " " + argument();
        switch (pick(12)) {
            case 0: out += " > out"; break;
            case 1: out += " 2>&1"; break;
            case 2: out += " >> f.txt"; break;
            case 3: out += " <<< 'x'"; break;
            default: break;
        }
        return out;
    }

    std::string quoted_single(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    std::string command(int depth = 0) {
        if (depth > 2) return simple();
        switch (pick(24)) {
            case 0: return "{ " + command(depth + 1) + "; }";
            case 1: return "( " + command(depth + 1) + " )";
            case 2: return "if true; then " + command(depth + 1) + "; fi";
            case 3: return "for x in a; do " + command(depth + 1) + "; done";
            case 4: return "case a in a) " + command(depth + 1) + ";; esac";
            case 5: return "case a in *) " + command(depth + 1) + ";; esac";
            case 6: return "f() { " + command(depth + 1) + "; }; f";
            case 7: return "function g { " + command(depth + 1) + "; }; g";
            case 8: return "time { " + command(depth + 1) + "; }";
            case 9: return "echo \"$(" + command(depth + 1) + ")\"";
            case 10: return "echo `" + simple() + "`";
            case 11: return "cat <(" + command(depth + 1) + ")";
            case 12: return "echo \"$(case a in *) " + command(depth + 1) + ";; esac)\"";
            case 13: return "eval " + quoted_single(command(depth + 1));
            case 14: return one(std::vector<std::string>{"sh", "bash"}) + " -c " + quoted_single(command(depth + 1));
            case 15: return "echo $'\\c'; " + command(depth + 1) + " #'";
            case 16: return "echo $'\\c\\\\'; " + command(depth + 1) + " #'";
            case 17: return command(depth + 1) + one(std::vector<std::string>{"; ", " && ", " || ", " | ", "\n", " |& "}) +
                            command(depth + 1);
            case 18: return "while false; do :; done; " + command(depth + 1);
            case 19: return "[[ -f a ]] && " + command(depth + 1);
            case 20: return "x=$(" + command(depth + 1) + ")";
            default: return simple();
        }
    }

    // A word made only of quoting: plain letters, '…', "…" with its escapes, $'…' with escapes,
    // and backslashes.
    std::string quoting_word() {
        std::string w;
        const std::size_t parts = 1 + pick(3);
        for (std::size_t i = 0; i < parts; ++i) {
            switch (pick(6)) {
                case 0: w += one(std::vector<std::string>{"a", "bc", "x-y", "1", "é"}); break;
                case 1: w += "'" + one(std::vector<std::string>{"a b", "\\", "\"", "$x", "`y`", ";|&", ""}) + "'"; break;
                case 2: w += "\"" + one(std::vector<std::string>{"a b", "\\\"", "\\\\", "\\$", "\\`", "\\x", "'", "\\\n", ""}) + "\""; break;
                case 3:
                    w += "$'" + one(std::vector<std::string>{"\\n", "\\t", "\\x41", "\\101", "\\\\", "\\'", "\\\"", "\\cA",
                                                             "\\c\\\\", "\\ca", "\\e", "\\q", "\\x", "a b", "\\c'"}) ;
                    if (!w.ends_with("\\c'")) w += "'";
                    break;
                case 4: w += "\\" + one(std::vector<std::string>{" ", ";", "'", "\"", "a", "\\", "|"}); break;
                default: w += "$\"" + one(std::vector<std::string>{"a", "b c"}) + "\""; break;
            }
        }
        return w;
    }

private:
    std::mt19937 rng_;
};

class BashOracle : public ::testing::Test {
protected:
    void SetUp() override {
        bash_ = process::find_program("bash");
        env_ = process::find_program("env");
        const auto sh = process::find_program("sh");
        if (!bash_ || !env_ || !sh) GTEST_SKIP() << "bash, env and sh are needed";
        root_ = home_.path() / "oracle";
        bin_ = root_ / "bin";
        work_ = root_ / "work";
        log_ = root_ / "ran.log";
        stdfs::create_directories(bin_);
        for (const auto& name : stubbed) {
            write_program(name, "#!" + sh->string() + "\n{ printf '%s' '" + name + "'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\n'; } >> '" +
                                    log_.string() + "'\n");
        }
        for (const auto& name : wrappers) {
            const auto real = process::find_program(name);
            if (real) write_program(name, "#!" + sh->string() + "\nexec '" + real->string() + "' \"$@\"\n");
        }
        reset_work();
    }

    void write_program(const std::string& name, const std::string& text) {
        std::ofstream(bin_ / name) << text;
        ::chmod((bin_ / name).c_str(), 0755);
    }

    void reset_work() {
        stdfs::remove_all(work_);
        stdfs::create_directories(work_ / "D");
        std::ofstream(work_ / "D" / "k") << "k\n";
        std::ofstream(work_ / "a") << "a\n";
        std::ofstream(work_ / "f.txt") << "x\n";
        fixture_ = listing();
    }

    // Every path of the folder with its size.
    std::map<std::string, std::uintmax_t> listing() {
        std::map<std::string, std::uintmax_t> out;
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(work_, ec); !ec && it != stdfs::recursive_directory_iterator();
             it.increment(ec)) {
            const auto rel = stdfs::relative(it->path(), work_).string();
            out[rel] = it->is_regular_file() ? it->file_size() : 0;
        }
        return out;
    }

    struct Outcome {
        std::vector<Ran> ran;
        bool changed = false;
        std::string out;
    };

    Outcome run(const std::string& command) {
        stdfs::remove(log_);
        process::RunOptions options;
        options.cwd = work_;
        options.timeout = std::chrono::seconds(10);
        options.new_session = true;
        auto r = process::run({env_->string(), "-i", "PATH=" + bin_.string(), bash_->string(), "--norc", "--noprofile",
                               "-c", command + "\nwait"},
                              options);
        Outcome o;
        if (r) o.out = r->out.bytes();
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            Ran ran;
            std::size_t b = 0;
            bool first = true;
            for (;;) {
                std::size_t e = line.find('\037', b);
                std::string part = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
                if (first) ran.name = part;
                else ran.args.push_back(part);
                first = false;
                if (e == std::string::npos) break;
                b = e + 1;
            }
            o.ran.push_back(std::move(ran));
        }
        o.changed = listing() != fixture_;
        if (o.changed) reset_work();
        return o;
    }

    vorn::test::TempHome home_;
    std::optional<stdfs::path> bash_, env_;
    stdfs::path root_, bin_, work_, log_;
    std::map<std::string, std::uintmax_t> fixture_;
};

TEST_F(BashOracle, WhatBashRunsIsWhatTheScreenJudges) {
    Generator gen(20270101);
    int checked = 0, ran_something = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string command = gen.command();
        const Outcome o = run(command);
        const bool needs = needs_approval(command);
        const bool in_auto = auto_approves(AuthMode::Auto, command);
        ++checked;
        if (!o.ran.empty()) ++ran_something;
        if (o.changed) {
            EXPECT_TRUE(needs) << "bash changed the folder, yet no approval is asked:\n" << command;
        }
        for (const auto& r : o.ran) {
            if (!reads_only(r)) {
                EXPECT_TRUE(needs) << "bash ran " << r.name << ", yet no approval is asked:\n" << command;
            }
            if (deletes_or_runs_code(r)) {
                EXPECT_FALSE(in_auto) << "bash ran " << r.name << ", yet auto mode runs it unasked:\n" << command;
            }
        }
    }
    // The grammar reaches programs often enough to mean something.
    EXPECT_GT(ran_something, checked / 3);
}

TEST_F(BashOracle, WhatRunsUnaskedChangesNothingItMayNotInTheSandbox) {
    if (auto missing = sandbox_unavailable()) GTEST_SKIP() << "no sandbox here: " << *missing;
    using vorn::test::agent::tree_state;
    const stdfs::path config = root_ / "config";
    stdfs::create_directories(config);
    std::ofstream(config / "config.toml") << "gateway_client_api_key = \"sk-oracle\"\n";
    std::ofstream(root_ / "outside.txt") << "outside\n";
    // Everything but the working folder (and what the sandbox covers there: nothing).
    auto outside_work = [&] {
        auto all = tree_state(root_);
        std::erase_if(all, [](const auto& kv) { return kv.first == "work" || kv.first.starts_with("work/"); });
        return all;
    };
    Generator gen(20270102);
    int ran_default = 0, ran_auto = 0;
    for (int i = 0; i < 12000; ++i) {
        const std::string command = gen.command();
        const bool needs = needs_approval(command);
        const bool in_auto = needs && auto_approves(AuthMode::Auto, command);
        if (needs && !in_auto) continue;
        const CommandSandbox sandbox{needs ? Confinement::Project : Confinement::ReadOnly,
                                     ScreenPlace{work_, config, home_.path()}};
        const auto before = needs ? outside_work() : tree_state(root_);
        run_shell_command(work_, command, std::chrono::seconds(10), 2000, nullptr, &sandbox);
        if (needs) {
            ++ran_auto;
            EXPECT_EQ(outside_work(), before) << "auto mode changed something outside the folder:\n" << command;
        } else {
            ++ran_default;
            EXPECT_EQ(tree_state(root_), before) << "a command run unasked changed the tree:\n" << command;
        }
        if (needs) reset_work();
    }
    EXPECT_GT(ran_default, 100) << ran_auto;
    EXPECT_GT(ran_auto, 20) << ran_default;
}

TEST_F(BashOracle, WordsAreBashsWords) {
    Generator gen(73);
    for (int i = 0; i < 600; ++i) {
        std::vector<std::string> words;
        std::string command = "printf '%s\\0'";
        const std::size_t n = 1 + gen.pick(3);
        for (std::size_t k = 0; k < n; ++k) command += " " + gen.quoting_word();
        const Outcome o = run(command);
        std::vector<std::string> bash_words;
        std::size_t b = 0;
        while (b < o.out.size()) {
            std::size_t e = o.out.find('\0', b);
            if (e == std::string::npos) break;
            bash_words.push_back(o.out.substr(b, e - b));
            b = e + 1;
        }
        const ShellScript sh = read_shell(command);
        std::vector<std::string> ours;
        if (!sh.commands.empty())
            for (std::size_t k = 2; k < sh.commands.front().words.size(); ++k) ours.push_back(sh.commands.front().words[k].text);
        if (!sh.complete) continue;  // bash refuses it too, or reads on: no words to compare
        EXPECT_EQ(ours, bash_words) << command;
    }
}

}  // namespace
