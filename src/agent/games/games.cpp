#include "agent/games/games.hpp"

#include <algorithm>
#include <array>

#include "core/text/text.hpp"

namespace vorn::embedded {
extern const std::string_view agent_snake_html;
extern const std::string_view agent_tetris_html;
}  // namespace vorn::embedded

namespace vorn::agent {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::optional<MiniGame> mini_game_for(std::string_view message) {
    const std::string lowered = core::text::ascii_lower(message);
    bool snake = contains(message, "贪吃蛇") || contains(lowered, "snake");
    bool tetris = contains(message, "俄罗斯方块") || contains(message, "方块") || contains(lowered, "tetris");
    bool request = contains(message, "h5") || contains(message, "小游戏") || contains(message, "打开") ||
                   contains(message, "写") || contains(lowered, "html") || contains(lowered, "game");
    if (snake && request) return MiniGame{"snake.html", embedded::agent_snake_html};
    if (!snake && tetris && request) return MiniGame{"tetris.html", embedded::agent_tetris_html};
    return std::nullopt;
}

core::Result<std::vector<MeImage>> validate_images(const std::optional<std::vector<MeImage>>& images) {
    std::vector<MeImage> out;
    if (!images) return out;
    if (images->size() > max_images) return core::fail("一次最多贴 " + std::to_string(max_images) + " 张图");
    static constexpr std::array<std::string_view, 4> accepted{"image/png", "image/jpeg", "image/gif", "image/webp"};
    for (const auto& image : *images) {
        std::string type = core::text::ascii_lower(core::text::trim(image.media_type));
        if (type == "image/jpg") type = "image/jpeg";
        if (std::find(accepted.begin(), accepted.end(), type) == accepted.end())
            return core::fail("不支持的图片类型：" + image.media_type);
        std::string data;
        for (char c : core::text::trim(image.data))
            if (c != '\n' && c != '\r' && c != ' ') data += c;
        if (data.empty()) return core::fail("图片内容是空的");
        bool base64 = std::all_of(data.begin(), data.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '/' || c == '=';
        });
        if (!base64) return core::fail("图片数据不是合法的 base64");
        if (data.size() > max_image_base64_chars) return core::fail("单张图请控制在 2MB 以内");
        out.push_back(MeImage{std::move(type), std::move(data)});
    }
    return out;
}

}  // namespace vorn::agent
