#pragma once
// The text of a model answer, demanded.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::adapters::common {

// How much of the raw answer the failure shows (Unicode scalar values).
inline constexpr std::size_t model_text_sample_scalars = 240;

// The extracted text when there is one; else the error "模型没有返回文本：" followed by the first
// 240 scalar values of the raw answer.
core::Result<std::string> require_model_text(std::optional<std::string> extracted, std::string_view raw);

}  // namespace vorn::adapters::common
