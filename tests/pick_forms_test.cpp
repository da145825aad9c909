// limpick's pure parts: the real form, the count field, the number reader,
// the fault codes and the run-time error message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/float_unit.h"
#include "core/x87.h"
#include "pick/end_run.h"
#include "pick/number_forms.h"
#include "pick/number_reader.h"
#include "tests/programs_setting.h"

namespace {

// The form's return value is the text's length, and the string is built from exactly that many
// characters, so nothing here relies on a terminating null.
std::string real(long double value) {
    char text[pick::kFormMax];
    return {text, pick::real_form(value, pick::kRealWidth, text)};
}

using RealForm = testing_support::UnderProgramsSetting;

// The expected texts carry 15 significant digits, a four-digit exponent, and a leading space where
// a minus sign would go. 9.999999999999999 has 16 digits, so rounding carries through all of them
// and raises the exponent: 1.00000000000000E+0001.
TEST_F(RealForm, ValuesAndShapes) {
    struct Case {
        long double value;
        const char* text;
    } const cases[] = {
        {std::ldexp(1.0L, -149), " 1.40129846432482E-0045"},
        {std::ldexp(1.0L, -23), " 1.19209289550781E-0007"},
        {std::ldexp(1.0L, 127), " 1.70141183460469E+0038"},
        {std::ldexp(1.0L, -1074), " 4.94065645841247E-0324"},
        {std::ldexp(1.0L, -52), " 2.22044604925031E-0016"},
        {std::ldexp(1.0L, 1023), " 8.98846567431158E+0307"},
        {std::ldexp(1.0L, -16445), " 3.64519953188247E-4951"},
        {std::ldexp(1.0L, -63), " 1.08420217248550E-0019"},
        {std::ldexp(1.0L, 16383), " 5.94865747678616E+4931"},
        {9.999999999999999L, " 1.00000000000000E+0001"},
        {-1.5L, "-1.50000000000000E+0000"},
        {0.0L, " 0.00000000000000E+0000"},
        {1.0L, " 1.00000000000000E+0000"},
        {-std::ldexp(1.0L, -16445), "-3.64519953188247E-4951"},
    };
    for (const Case& c : cases) EXPECT_EQ(real(c.value), c.text) << c.text;
}

// The loop runs from the smallest denormal of the x87 extended format, 2^-16445, to its largest
// power of two, 2^16383. The 23 characters are sign, digit, point, 14 decimals, E, exponent sign
// and four exponent digits.
TEST_F(RealForm, EveryPowerOfTwoStartsWithANonzeroDigitAndReadsBack) {
    for (int b = -16445; b <= 16383; ++b) {
        const long double value = std::ldexp(1.0L, b);
        const std::string text = real(value);
        ASSERT_EQ(text.size(), 23U) << b;
        ASSERT_NE(text[1], '0') << b << ": " << text;
        const long double back = std::strtold(text.c_str(), nullptr);
        // The error is relative because the values span thousands of decades. Rounding to 14
        // decimals moves a value by at most 5e-15 of itself, the worst case being a leading digit
        // of 1, so 1e-14 leaves a factor of two.
        ASSERT_LT(std::fabs(back / value - 1), 1e-14L) << b << ": " << text;
    }
}

// The two extremes are converted first because scaling them is where stray exceptions would arise.
// The mask 0x3F selects the six x87 exception flags of the status word.
TEST_F(RealForm, LeavesTheProgramsSettingAndNoFlags) {
    real(std::ldexp(1.0L, -16445));
    real(std::ldexp(1.0L, 16383));
    EXPECT_TRUE(core::x87::same_setting(core::x87::control_word(), core::kFloatSetting));
    EXPECT_EQ(core::x87::status_word() & 0x3F, 0);
}

// The width is a minimum: -150 is padded to six characters, while 1234567 needs seven and comes
// out whole.
TEST(CountField, RightAlignedInItsWidth) {
    struct Case {
        std::int32_t value;
        const char* text;
    } const cases[] = {{-150, "  -150"}, {128, "   128"}, {-16446, "-16446"}, {1234567, "1234567"}, {0, "     0"}};
    for (const Case& c : cases) {
        char text[pick::kFormMax];
        EXPECT_EQ(std::string(text, pick::count_field(c.value, pick::kCountWidth, text)), c.text);
    }
}

// Serves the given strings one per call, each ended with CR LF, and returns false once they run
// out. `next` counts the lines handed out, so a test can tell whether any input was read.
struct Lines final : pick::LineSource {
    std::vector<std::string> lines;
    std::size_t next = 0;
    bool read_line(std::span<char, pick::kInputLineSize> buffer, std::size_t& length) override {
        if (next == lines.size()) return false;
        const std::string line = lines[next++] + "\r\n";
        line.copy(buffer.data(), std::min(line.size(), buffer.size()));
        length = line.size();
        return true;
    }
};

// Values are kept to their low 16 bits after a 32-bit range check: 65538 - 65536 gives 2, and
// 99999 - 131072 gives -31073. A rejected token such as "2x" is still consumed whole, which leaves
// just the line end.
TEST(NumberReader, TheAnswersRules) {
    struct Case {
        std::vector<std::string> lines;
        std::int16_t answer;
        std::uint16_t error;
        const char* rest;  // what stays in the line after the discard
    } const cases[] = {
        {{"2"}, 2, 0, ""},
        {{"  +3  "}, 3, 0, ""},
        {{"\t-1"}, -1, 0, ""},
        {{"$2"}, 2, 0, ""},
        {{"$a"}, 10, 0, ""},
        {{"-$1F"}, -31, 0, ""},
        {{"$FFFF"}, -1, 0, ""},  // low 16 bits, as a signed number
        {{"65538"}, 2, 0, ""},
        {{"99999"}, -31073, 0, ""},
        {{"2147483647"}, -1, 0, ""},
        {{"-2147483648"}, 0, 0, ""},
        {{"2147483648"}, 0, 106, "\r\n"},  // not in 32 bits: the rest is not discarded
        {{"4294967296"}, 0, 106, "\r\n"},
        {{"$80000000"}, 0, 106, "\r\n"},
        {{"abc"}, 0, 106, "\r\n"},
        {{"2x"}, 0, 106, "\r\n"},
        {{"1.5"}, 0, 106, "\r\n"},
        {{"+"}, 0, 106, "\r\n"},
        {{"$"}, 0, 106, "\r\n"},
        {{"2 3"}, 2, 0, ""},                       // the 3 goes with the rest of the line
        {{"", "   ", "3"}, 3, 0, ""},              // empty lines do not finish the read
        {{std::string(32, '0') + "2"}, 0, 0, ""},  // 32 characters make the token
        {{std::string(31, '0') + "2 x"}, 2, 0, ""},
        {{}, 0, 100, ""},  // no more input
        {{"", ""}, 0, 100, ""},
    };
    for (const Case& c : cases) {
        Lines lines;
        lines.lines = c.lines;
        pick::TextInput input{lines};
        // Must start at 0 for each case: a pending error makes the read return 0 without taking a
        // line.
        std::uint16_t error = 0;
        const std::int16_t answer = pick::read_integer(input, error);
        pick::discard_line(input, error);
        const std::string label = c.lines.empty() ? "(none)" : c.lines.back();
        EXPECT_EQ(answer, c.answer) << label;
        EXPECT_EQ(error, c.error) << label;
        EXPECT_EQ(std::string(input.buffer + input.position, input.length - input.position), c.rest) << label;
    }
}

TEST(NumberReader, APendingErrorReadsNothing) {
    Lines lines;
    lines.lines = {"2"};
    pick::TextInput input{lines};
    std::uint16_t error = 106;
    EXPECT_EQ(pick::read_integer(input, error), 0);
    EXPECT_EQ(lines.next, 0U);
    EXPECT_EQ(error, 106);
}

// Where several flags are set, one code wins: 0x0C (zero divide and overflow) gives 200, 0x09
// (invalid and overflow) gives 207, and 0x18 (overflow and underflow) gives 205.
TEST(RunEnd, FloatFaultCodesAndTheMessage) {
    struct Case {
        core::FaultSet set;
        std::uint16_t code;
    } const cases[] = {{0x08, 205}, {0x01, 207}, {0x04, 200}, {0x10, 206}, {0x20, 207},
                       {0x02, 207}, {0x0C, 200}, {0x09, 207}, {0x41, 207}, {0x18, 205}};
    for (const Case& c : cases) EXPECT_EQ(pick::float_fault_code(c.set), c.code) << int(c.set);

    char text[48];
    pick::FaultAddress at{true, 0x175, 8};
    EXPECT_EQ(std::string(text, pick::runtime_error_message(205, at, text)), "Runtime error 205 at 0175:0008.");
    // Four digits are the segment's minimum, not its limit: 0x175 is padded to 0175, but ABCDE
    // keeps all five. The error code is likewise padded to three digits.
    at = {true, 0xABCDE, 0xF};
    EXPECT_EQ(std::string(text, pick::runtime_error_message(7, at, text)), "Runtime error 007 at ABCDE:000F.");
}

}  // namespace
