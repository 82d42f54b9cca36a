// The log fields of a send plan, apart from the send itself: building a vector of owned fields
// is all this does.

#include "gateway/paths/send_step.hpp"

namespace vorn::gateway {

std::vector<core::log::Field> send_log_fields(std::initializer_list<core::log::FieldArg> fields) {
    using core::log::Field;
    std::vector<Field> out;
    out.reserve(fields.size());
    for (const core::log::FieldArg& f : fields) {
        const core::log::FieldView& v = f.value;
        switch (v.index()) {
            case 0: out.push_back(Field(f.name, *std::get_if<0>(&v))); break;
            case 1: out.push_back(Field(f.name, *std::get_if<1>(&v))); break;
            case 2: out.push_back(Field(f.name, *std::get_if<2>(&v))); break;
            case 3: out.push_back(Field(f.name, *std::get_if<3>(&v))); break;
            default: out.push_back(Field(f.name, *std::get_if<4>(&v))); break;
        }
    }
    return out;
}

}  // namespace vorn::gateway
