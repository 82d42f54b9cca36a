#pragma once
// The JSON value type's names, for headers that only name it (by reference, as a return type
// or inside a pointer). Code that builds or reads values includes "core/json/value.hpp".

#include <vector>

namespace vorn::core::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

}  // namespace vorn::core::json
