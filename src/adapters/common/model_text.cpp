#include "adapters/common/model_text.hpp"

#include "core/text/utf8.hpp"

namespace vorn::adapters::common {

core::Result<std::string> require_model_text(std::optional<std::string> extracted, std::string_view raw) {
    if (extracted) return std::move(*extracted);
    std::string message = "模型没有返回文本：";
    message += core::text::first_scalars(raw, model_text_sample_scalars);
    return core::fail(std::move(message));
}

}  // namespace vorn::adapters::common
