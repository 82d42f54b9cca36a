#include "routing/settings/vendors.hpp"

#include <array>

namespace vorn::routing::settings {

namespace {

constexpr std::array<VendorInfo, 12> catalog{{
    {"modelscope", "https://api-inference.modelscope.cn/v1", "https://modelscope.cn/docs",
     "https://api-inference.modelscope.cn", false},
    {"deepseek", "https://api.deepseek.com/v1", "https://api-docs.deepseek.com", "https://api.deepseek.com/anthropic",
     false},
    {"dashscope", "https://dashscope.aliyuncs.com/compatible-mode/v1", "https://help.aliyun.com/zh/model-studio/",
     "https://dashscope.aliyuncs.com/apps/anthropic", false},
    {"moonshot", "https://api.moonshot.cn/v1", "https://platform.moonshot.cn/docs", "https://api.moonshot.cn/anthropic",
     false},
    {"zhipu", "https://open.bigmodel.cn/api/paas/v4", "https://docs.bigmodel.cn", "https://open.bigmodel.cn/api/anthropic",
     false},
    {"volcengine", "https://ark.cn-beijing.volces.com/api/coding/v3", "https://www.volcengine.com/docs/82379",
     "https://ark.cn-beijing.volces.com/api/coding", false},
    {"siliconflow", "https://api.siliconflow.cn/v1", "https://docs.siliconflow.cn", "https://api.siliconflow.cn", false},
    {"minimax", "https://api.minimaxi.com/v1", "https://platform.minimaxi.com/document", "https://api.minimaxi.com/anthropic",
     false},
    {"baichuan", "https://api.baichuan-ai.com/v1", "https://platform.baichuan-ai.com/docs/api", std::nullopt, true},
    {"stepfun", "https://api.stepfun.com/v1", "https://platform.stepfun.com/docs", std::nullopt, false},
    {"lingyi", "https://api.lingyiwanwu.com/v1", "https://platform.lingyiwanwu.com/docs", std::nullopt, false},
    {"tencent", "https://api.hunyuan.cloud.tencent.com/v1", "https://cloud.tencent.com/document/product/1729",
     std::nullopt, true},
}};

}  // namespace

std::span<const VendorInfo> vendor_catalog() { return catalog; }

const VendorInfo* vendor_by_id(std::string_view id) {
    for (const auto& v : catalog)
        if (v.id == id) return &v;
    return nullptr;
}

}  // namespace vorn::routing::settings
