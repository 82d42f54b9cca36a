#pragma once
// The two built-in mini games the agent writes when the model gives up on a game request, and
// the check of images pasted into a message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/records.hpp"
#include "core/result.hpp"

namespace vorn::agent {

struct MiniGame {
    std::string_view file_name;  // "snake.html" or "tetris.html"
    std::string_view html;       // the whole self-contained page
};

// The snake game for a message naming it with a request word ("写个贪吃蛇", "snake game"), else
// the tetris game for a message naming only tetris with a request word; else nothing.
std::optional<MiniGame> mini_game_for(std::string_view message);

inline constexpr std::size_t max_images = 3;
inline constexpr std::size_t max_image_base64_chars = 2796203;

// At most three images, of PNG, JPEG ("image/jpg" read as it), GIF or WebP, with non-empty
// standard Base64 data (line breaks and spaces removed); the first problem is the error.
core::Result<std::vector<MeImage>> validate_images(const std::optional<std::vector<MeImage>>& images);

}  // namespace vorn::agent
