// The FXSAVE area's fields, at the offsets the architecture fixes for both
// classes: FCW at 0, FSW at 2, MXCSR at 24, MXCSR_MASK at 28.
#include <cstring>

#include "core/sse.h"
#include "watch/thread_registers.h"

namespace watch {
namespace {

constexpr std::size_t kControlWord = 0;
constexpr std::size_t kStatusWord = 2;
constexpr std::size_t kMxcsr = 24;
constexpr std::size_t kMxcsrMask = 28;
// What a unit that stores a zero MXCSR_MASK allows (DAZ aside, which such
// a unit lacks).
constexpr std::uint32_t kDefaultMxcsrMask = 0xFFBF;

template <class T> T field(const std::array<unsigned char, 512>& raw, std::size_t at) {
    T value{};
    std::memcpy(&value, raw.data() + at, sizeof value);
    return value;
}
template <class T> void set_field(std::array<unsigned char, 512>& raw, std::size_t at, T value) {
    std::memcpy(raw.data() + at, &value, sizeof value);
}

}  // namespace

std::uint16_t FloatRegisters::control_word() const { return field<std::uint16_t>(raw_, kControlWord); }
void FloatRegisters::set_control_word(std::uint16_t word) { set_field(raw_, kControlWord, word); }
std::uint16_t FloatRegisters::status_word() const { return field<std::uint16_t>(raw_, kStatusWord); }
std::uint32_t FloatRegisters::mxcsr() const { return field<std::uint32_t>(raw_, kMxcsr); }
void FloatRegisters::set_mxcsr(std::uint32_t value) { set_field(raw_, kMxcsr, value); }
std::uint32_t FloatRegisters::mxcsr_mask() const {
    const auto mask = field<std::uint32_t>(raw_, kMxcsrMask);
    return mask != 0 ? mask : kDefaultMxcsrMask;
}
FloatState FloatRegisters::state() const {
    return {control_word(), static_cast<std::uint16_t>(mxcsr() & ~core::sse::kExceptionFlags)};
}

}  // namespace watch
