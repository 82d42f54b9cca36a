#pragma once
// What the approval screen knows of single programs: the file-writing programs that the "auto"
// mode runs without asking, with the options they are known by, the options that make a
// read-only program change something, and the one walk through a program's options that reads
// each of them by its table.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::agent {

// How a long option takes its value.
enum class OptionValue {
    None,      // "--name" only: an "=value" after it is not known
    Required,  // "--name=value" or "--name value"
    Optional,  // "--name" or "--name=value"
};

struct LongOptionSpec {
    std::string_view name;  // "--name"
    OptionValue value = OptionValue::None;
    bool abbreviates = false;  // a shorter "--na" stands for it too
};

// The options a program is known by. Long options are tried in the table's order: the first one
// that fits the word is taken.
struct OptionTable {
    std::string_view flags;   // short options that take nothing
    std::string_view valued;  // short options that take a value (the rest of the word, or the next)
    std::vector<LongOptionSpec> longs;
};

// One option as the walk read it, with the value it took.
struct OptionWord {
    enum class Kind {
        Known,
        Unknown,       // not in the table (a short one ends its cluster; a long one takes nothing)
        MissingValue,  // a known option whose value would be the next word, and there is none
    };
    Kind kind = Kind::Known;
    char letter = '\0';  // a short option's letter; '\0' for a long one
    std::string name;    // a long option's name: the table's when known, else as written
    std::string value;
};

struct OptionWalk {
    std::vector<std::string> operands;
    std::vector<OptionWord> options;  // in the order written

    // Every option known, with its value.
    [[nodiscard]] bool all_known() const;
};

// Reads `args` (the words after the program's name, as bash reads them) by `table`: every word
// after "--", "-" and every word not beginning with "-" is an operand; in a cluster of short
// options a letter of `valued` takes the rest of the word or else the next word.
OptionWalk walk_program_options(const OptionTable& table, const std::vector<std::string>& args);

// sed's options: -n, -E, -r, -s, -u, -z and their long forms take nothing; -e/--expression,
// -f/--file and -l/--line-length take a value (the long ones also by a shorter prefix).
const OptionTable& sed_options();

enum class WriterUse {
    NotWriter,  // not a known file-writing program
    Known,      // a known file-writing program with only its known options
    Unknown,    // a known file-writing program with an option or operand not known here
};

// `name` lower-cased, `args` the words after it as bash reads them.
WriterUse file_writer_use(std::string_view name, const std::vector<std::string>& args);

// A program of the read-only list given an option that changes something (`date -s`,
// `printf -v`).
bool read_only_program_changes(std::string_view name, const std::vector<std::string>& args);

// The path names a file whose writing makes programs run later: git's own control files
// (anything in a ".git" folder, ".gitattributes", ".gitmodules", ".gitconfig") and the shell's
// startup files, which every later command's login shell reads.
bool names_code_bearing_file(std::string_view path);

}  // namespace vorn::agent
