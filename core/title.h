// The title line both programs open with: 73 characters, five leading blanks.
#pragma once

#include <string_view>

namespace core {

inline constexpr std::string_view kTitle = "     Float Limit Walker - Twopower Works - (c) 2026 - All rights reserved";
static_assert(kTitle.size() == 73);

inline constexpr int kScreenColumns = 80;

}  // namespace core
