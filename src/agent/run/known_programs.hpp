#pragma once
// What the approval screen knows of single programs: the file-writing programs that the "auto"
// mode runs without asking, with the options they are known by, and the options that make a
// read-only program change something.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::agent {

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
