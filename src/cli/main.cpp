#include "cli/program.hpp"

int main(int argc, char** argv) { return vorn::cli::program_main(argc, argv); }
