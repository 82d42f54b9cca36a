#include "routing/records/update.hpp"

namespace vorn::routing {

UpdateChannelState read_update_channel_state(std::string_view toml_text) {
    auto state = core::record::read_toml<UpdateChannelState>(toml_text);
    return state ? std::move(*state) : UpdateChannelState{};
}

core::Result<std::string> write_update_channel_state(const UpdateChannelState& state) {
    // Writing a one-text table cannot fail with our writer; the message is kept for callers.
    return core::record::write_toml(state);
}

}  // namespace vorn::routing
