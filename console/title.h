// The title line both programs open the screen with, and the rule under it.
#pragma once

#include <array>
#include <string_view>

#include "console/screen_writer.h"

namespace console {

inline constexpr std::string_view kTitle = "     Float Limit Walker - Twopower Works - (c) 2026 - All rights reserved";
static_assert(kTitle.size() == 73);

// A row of "=" as wide as the screen.
inline constexpr std::array<char, kColumns> kTitleRule = [] {
    std::array<char, kColumns> rule{};
    rule.fill('=');
    return rule;
}();

}  // namespace console
