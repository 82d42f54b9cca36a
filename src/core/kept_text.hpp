#pragma once
// Writing a text over one kept for its room (a record a worker writes again and again): a text
// that fits is copied in place, a short one as two words that overlap, with no call.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vorn::core {

inline void assign_over(std::string& out, std::string_view text) {
    const std::size_t n = text.size();
    if (n > out.capacity()) {
        out.assign(text);
        return;
    }
    out.resize_and_overwrite(n, [&](char* d, std::size_t) noexcept {
        const char* p = text.data();
        const auto ends = [&]<class W>(W) {
            W head, tail;
            std::memcpy(&head, p, sizeof(W));
            std::memcpy(&tail, p + n - sizeof(W), sizeof(W));
            std::memcpy(d, &head, sizeof(W));
            std::memcpy(d + n - sizeof(W), &tail, sizeof(W));
        };
        if (n >= 16) std::memcpy(d, p, n);
        else if (n >= 8) ends(std::uint64_t{});
        else if (n >= 4) ends(std::uint32_t{});
        else
            for (std::size_t i = 0; i < n; ++i) d[i] = p[i];
        return n;
    });
}

}  // namespace vorn::core
