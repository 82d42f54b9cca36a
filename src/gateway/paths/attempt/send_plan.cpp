// The log fields of a send plan, apart from the send itself.

#include "gateway/paths/attempt/send_step.hpp"

namespace vorn::gateway {

core::log::KeptFields send_log_fields(std::initializer_list<core::log::KeptFields::Arg> fields) {
    return core::log::KeptFields(fields);
}

}  // namespace vorn::gateway
