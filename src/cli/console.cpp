#include "cli/console.hpp"

#include <iostream>

namespace vorn::cli {

void print_line(std::string_view line) {
    std::cout << line << '\n';
    std::cout.flush();
}

void notice_line(std::string_view line) {
    std::cerr << line << '\n';
    std::cerr.flush();
}

}  // namespace vorn::cli
