// A text written over a kept one comes out as std::string::assign makes it, whatever the lengths
// of both and the room the kept one has; a text that fits keeps the kept one's room.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/kept_text.hpp"

namespace core = vorn::core;

TEST(KeptText, GeneratedTextsComeOutAsAssignMakesThem) {
    std::mt19937 rng(7619);
    std::string kept;
    for (int round = 0; round < 20000; ++round) {
        if (rng() % 50 == 0) std::string().swap(kept);  // now and then no room at all
        std::string text(rng() % 41, '\0');
        for (char& c : text) c = static_cast<char>(rng() % 256);
        const std::size_t room = kept.capacity();
        const char* data = kept.data();
        std::string expected = kept;
        expected.assign(text);
        core::assign_over(kept, text);
        ASSERT_EQ(kept, expected) << "round " << round;
        if (text.size() <= room) {
            EXPECT_EQ(kept.data(), data) << "round " << round;
        }
    }
}
