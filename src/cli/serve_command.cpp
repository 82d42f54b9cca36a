#include "cli/commands.hpp"

namespace vorn::cli {

core::Status run_serve(const command::Serve& options, const CommandContext&) {
    // The web interface is not part of this build: refuse before anything is loaded.
    if (options.webui) return core::fail(not_available("serve --webui (the web interface)"));
    return core::fail(not_available("serve"));
}

}  // namespace vorn::cli
