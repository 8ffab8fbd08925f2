/*
 * Draws the window icon in code: a dark square with a frame, a small light block at the top right
 * and the short name in tiny letters, painted once on first use and shared afterwards.
 */
#include "shell/app_config.hpp"

namespace qdb::shell {
namespace {

// 3 x 5 glyphs of the letters of the short name, one row per string.
struct Glyph {
    char letter;
    const char* rows[5];
};
constexpr Glyph kGlyphs[] = {
    {'Q', {"###", "#.#", "#.#", "##.", ".##"}}, {'U', {"#.#", "#.#", "#.#", "#.#", "###"}},
    {'E', {"###", "#..", "##.", "#..", "###"}}, {'N', {"##.", "#.#", "#.#", "#.#", "#.#"}},
    {'F', {"###", "#..", "##.", "#..", "#.."}}, {'L', {"#..", "#..", "#..", "#..", "###"}},
    {'D', {"##.", "#.#", "#.#", "#.#", "##."}}, {'B', {"##.", "#.#", "##.", "#.#", "##."}},
};

std::array<std::uint8_t, 4096> draw_icon() {
    std::array<std::uint8_t, 4096> pixels{};
    // Four bytes per pixel, row by row: x 24, y 4 starts at (4 * 32 + 24) * 4 = 608. Coordinates
    // are not checked, so callers must stay within 0 to 31.
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto* p = &pixels[static_cast<std::size_t>((y * kIconSize + x) * 4)];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    };
    for (int y = 0; y < kIconSize; ++y)
        for (int x = 0; x < kIconSize; ++x) put(x, y, 30, 30, 30);
    for (int i = 1; i < kIconSize - 1; ++i) {
        put(i, 1, 157, 156, 154), put(i, kIconSize - 2, 157, 156, 154);
        put(1, i, 157, 156, 154), put(kIconSize - 2, i, 157, 156, 154);
    }
    for (int y = 4; y < 8; ++y)
        for (int x = 24; x < 28; ++x) put(x, y, 230, 230, 230);
    const std::string_view name = "QUENFELDB";
    int left = 2;
    for (char letter : name) {
        for (const auto& glyph : kGlyphs) {
            if (glyph.letter != letter) continue;
            for (int row = 0; row < 5; ++row)
                for (int col = 0; col < 3; ++col)
                    if (glyph.rows[row][col] == '#') put(left + col, 20 + row, 230, 230, 230);
        }
        // The step equals the glyph width, so nine letters from column 2 end at column 28, inside
        // the frame at 30. A letter without a glyph would leave a gap.
        left += 3;
    }
    return pixels;
}

}  // namespace

const std::array<std::uint8_t, 4096>& default_window_icon() {
    // Initialised once, even with several threads calling, and the returned reference stays valid
    // until the program exits.
    static const auto icon = draw_icon();
    return icon;
}

}  // namespace qdb::shell
