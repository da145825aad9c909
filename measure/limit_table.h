// The limits measured of every format: the one table of each limit's id,
// its key in the JSON of every report and its label in their text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace measure {

enum class LimitId : std::uint8_t { SmallestSubnormal, SmallestNormal, Epsilon, LargestPowerOfTwo, LargestFinite };

struct LimitName {
    LimitId id;
    const char* key;    // "smallest_subnormal"
    const char* label;  // "min subnormal", within the 14 columns of limreport's table
};

inline constexpr LimitName kLimits[] = {
    {LimitId::SmallestSubnormal, "smallest_subnormal", "min subnormal"},
    {LimitId::SmallestNormal, "smallest_normal", "min normal"},
    {LimitId::Epsilon, "epsilon", "epsilon"},
    {LimitId::LargestPowerOfTwo, "largest_power_of_two", "max power of 2"},
    {LimitId::LargestFinite, "largest_finite", "max finite"},
};
inline constexpr std::size_t kLimitCount = sizeof kLimits / sizeof kLimits[0];

constexpr const LimitName& limit_name(LimitId id) { return kLimits[static_cast<std::size_t>(id)]; }

// The table is in the order of its ids.
constexpr bool in_id_order() {
    for (std::size_t i = 0; i < kLimitCount; ++i)
        if (static_cast<std::size_t>(kLimits[i].id) != i) return false;
    return true;
}
static_assert(in_id_order());

}  // namespace measure
