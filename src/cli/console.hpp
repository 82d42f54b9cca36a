#pragma once
// The console: results as whole lines on standard output, notices on standard error. Every
// line is flushed at once, so a reader on a pipe sees it while the command goes on.

#include <string_view>

namespace vorn::cli {

// One line of results on standard output ("\n" is added).
void print_line(std::string_view line);
// One notice line on standard error ("\n" is added).
void notice_line(std::string_view line);

}  // namespace vorn::cli
