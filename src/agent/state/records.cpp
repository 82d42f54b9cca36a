#include "agent/state/records.hpp"

namespace vorn::agent {

MeSession default_me_session() { return MeSession{"project", "default", {}, std::nullopt}; }

core::Result<MePlace> read_me_place(std::string_view text) { return core::record::read_json<MePlace>(text); }
core::Result<MeChat> read_me_chat(std::string_view text) { return core::record::read_json<MeChat>(text); }
core::Result<MeSession> read_me_session(std::string_view text) { return core::record::read_json<MeSession>(text); }

}  // namespace vorn::agent
