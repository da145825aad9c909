// limsweep's number forms: the scientific form through the stream, and the count field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "core/float_unit.h"
#include "sweep/scientific_facet.h"
#include "sweep/scientific_form.h"
#include "tests/programs_setting.h"

namespace {

std::string form(long double value, int precision = 0) {
    char text[sweep::kScientificFormMax];
    return {text, sweep::scientific_form(value, precision, text)};
}

using ScientificForm = testing_support::UnderProgramsSetting;

TEST_F(ScientificForm, ValuesOfTheSearches) {
    struct Case {
        long double value;
        const char* text;
    } const cases[] = {
        {std::ldexp(1.0L, -149), "1.401298e-45"},    {std::ldexp(1.0L, -23), "1.192093e-07"},
        {std::ldexp(1.0L, 127), "1.701412e+38"},     {std::ldexp(1.0L, -1074), "4.940656e-324"},
        {std::ldexp(1.0L, -52), "2.220446e-16"},     {std::ldexp(1.0L, 1023), "8.988466e+307"},
        {std::ldexp(1.0L, -16445), "3.6452e-4951"},  {std::ldexp(1.0L, -63), "1.084202e-19"},
        {std::ldexp(1.0L, 16383), "5.948657e+4931"},
    };
    for (const Case& c : cases) EXPECT_EQ(form(c.value), c.text);
}

TEST_F(ScientificForm, ShapesOfTheForm) {
    struct Case {
        long double value;
        int precision;
        const char* text;
    } const cases[] = {
        {1, 0, "1e+00"},                                  // zeros and the point go
        {12, 0, "1.2e+01"},                               // first estimate one too low, renormalised
        {-12, 0, "-1.2e+01"},                             // sign
        {0.5L, 0, "5e-01"},                               // below 1 on the first estimate
        {9.9999996L, 0, "1e+01"},                         // the half unit carries into a new digit
        {9.9999994L, 0, "9.999999e+00"},                  // digits are truncated after the half unit
        {123456789, 0, "1.234567e+08"},                   // half unit added at the unnormalised scale
        {std::ldexp(1.0L, -16382), 0, "3.362103e-4932"},  // smallest normal extended: four digits
        {std::ldexp(3.0L, -16445), 0, "1.09356e-4950"},   // subnormals other than the last
        {std::ldexp(1.0L, -16000), 0, "3.31184e-4817"},   //
        {1e100L, 0, "1e+100"},                            // three digits, no padding zeros
        {1.25L, 2, "1.25e+00"},                           // the stream's precision
        {1.26L, 1, "1.3e+00"},                            //
        {0, 0, "0e+00"},
    };
    for (const Case& c : cases) EXPECT_EQ(form(c.value, c.precision), c.text) << c.text;
}

TEST_F(ScientificForm, EveryPowerOfTwoStartsWithANonzeroDigitWithinAUnitOfItsLast) {
    for (int b = -16445; b <= 16383; ++b) {
        const long double value = std::ldexp(1.0L, b);
        const std::string text = form(value);
        ASSERT_NE(text[0], '0') << b << ": " << text;
        // The unit of the last digit is 10^-6 of the leading digit's place.
        const long double mantissa = std::strtold(text.substr(0, text.find('e')).c_str(), nullptr);
        const long double back = std::strtold(text.c_str(), nullptr);
        ASSERT_LE(std::fabs(back / value - 1) * mantissa, 1.0000001e-6L) << b << ": " << text;
    }
}

TEST_F(ScientificForm, TheStreamStateGovernsIt) {
    std::ostringstream out;
    sweep::use_scientific_form(out);
    out << std::scientific << 1.5F << '|' << 2.0 << '|' << std::setw(9) << 12.0L << '|';
    out << std::left << std::setw(9) << -12.0 << '|' << std::internal << std::setw(9) << -12.0 << '|';
    out << std::right << std::setw(6) << -16446 << '|' << std::setw(6) << -23 << '|' << std::setw(6) << 1234567;
    EXPECT_EQ(out.str(), "1.5e+00|2e+00|  1.2e+01|-1.2e+01 |- 1.2e+01|-16446|   -23|1234567");
    out.str("");
    out << std::defaultfloat << 1.5 << ' ' << std::fixed << 2.0 << ' ' << std::scientific << INFINITY;
    EXPECT_EQ(out.str(), "1.5 2.000000 inf") << "other notations stay the standard ones";
}

}  // namespace
