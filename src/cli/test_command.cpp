#include "cli/commands.hpp"

namespace vorn::cli {

core::Status run_test(const CommandContext&) { return core::fail(not_available("test")); }

}  // namespace vorn::cli
