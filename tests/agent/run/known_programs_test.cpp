// The one walk through a program's options: operands, clusters of short options, values in the
// word or the next one, long options exact or by a shorter prefix, and what it does not know.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/run/known_programs.hpp"

namespace {

using namespace vorn::agent;
using Kind = OptionWord::Kind;
using Texts = std::vector<std::string>;

// The walk as one line per option: "-x=value", "--name=value", "?-x" / "?--name" when not known,
// "!-x" / "!--name" when its value is missing.
Texts described(const OptionWalk& walk) {
    Texts out;
    for (const OptionWord& o : walk.options) {
        std::string mark = o.kind == Kind::Unknown ? "?" : o.kind == Kind::MissingValue ? "!" : "";
        std::string name = o.letter ? std::string("-") + o.letter : o.name;
        out.push_back(mark + name + (o.value.empty() ? "" : "=" + o.value));
    }
    return out;
}

TEST(ProgramOptions, WalksSedsOptionsByItsTable) {
    struct Case {
        Texts args;
        Texts options;
        Texts operands;
    } cases[] = {
        {{"-n", "s/a/b/", "f.txt"}, {"-n"}, {"s/a/b/", "f.txt"}},
        {{"-ne", "p", "-", "--", "-x"}, {"-n", "-e=p"}, {"-", "-x"}},
        {{"-es/a/b/", "-f", "script.sed"}, {"-e=s/a/b/", "-f=script.sed"}, {}},
        // A letter not known ends its cluster: the rest is its suffix, not more options.
        {{"-i.bak", "-n"}, {"?-i", "-n"}, {}},
        {{"-e"}, {"!-e"}, {}},
        // Long options: exact, by a shorter prefix where the table allows it, the first that fits.
        {{"--expr=p", "--e", "q", "--quiet"}, {"--expression=p", "--expression=q", "--quiet"}, {}},
        {{"--f", "x.sed", "--follow-symlinks"}, {"--file=x.sed", "--follow-symlinks"}, {}},
        {{"--qui", "--quiet=1", "--in-place", "f"}, {"?--qui", "?--quiet", "?--in-place"}, {"f"}},
        {{"--line-length"}, {"!--line-length"}, {}},
        {{"--=x", "--"}, {"?--"}, {}},
    };
    for (const Case& c : cases) {
        const OptionWalk walk = walk_program_options(sed_options(), c.args);
        EXPECT_EQ(described(walk), c.options) << c.args.front();
        EXPECT_EQ(walk.operands, c.operands) << c.args.front();
    }
}

TEST(ProgramOptions, AWriterIsKnownOnlyWithEveryOptionKnown) {
    struct Case {
        const char* name;
        Texts args;
        WriterUse use;
    } cases[] = {
        {"cp", {"-av", "--backup=numbered", "a", "b"}, WriterUse::Known},
        {"cp", {"--backup", "-t", "dir", "a"}, WriterUse::Known},
        {"cp", {"--verbose=1", "a", "b"}, WriterUse::Unknown},  // a flag given a value
        {"cp", {"--verb", "a", "b"}, WriterUse::Unknown},       // no prefixes for the writers
        {"cp", {"a", "-t"}, WriterUse::Unknown},                // a value missing
        {"mkdir", {"-pm755", "x"}, WriterUse::Known},
        {"touch", {"-x", "f"}, WriterUse::Unknown},
        {"cp", {"/dev/sda", "img"}, WriterUse::Unknown},
        {"tee", {"-a", "/dev/null"}, WriterUse::Known},
        {"tar", {"xzf", "a.tgz"}, WriterUse::Known},
        {"tar", {"-czf", "a.tgz", "--use-compress-program=x", "src"}, WriterUse::Unknown},
        {"sed", {"-i", "s/a/b/", "f"}, WriterUse::NotWriter},
    };
    for (const Case& c : cases) EXPECT_EQ(file_writer_use(c.name, c.args), c.use) << c.name << " " << c.args.front();
}

}  // namespace
