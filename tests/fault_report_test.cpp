// limsweep's fault report: the table, and real faults of the unit in a child.
#include <gtest/gtest.h>

#include <string>

#include "sweep/fault_report.h"
#include "tests/harness.h"

namespace {

// The compound sets show that the lowest set bit wins: 0x0C holds 0x04 and 0x08 and gives the row
// of 0x04, code 0x83, while 0x28 holds 0x08 and 0x20 and gives 0x84.
TEST(FaultReport, LowestRaisedBitPicksTheRow) {
    struct Case {
        core::FaultSet set;
        std::uint8_t code;
        const char* message;
    } const cases[] = {
        {0x01, 0x81, "Domain"},      {0x02, 0x82, "Denormal"},  {0x04, 0x83, "Divide by 0"},
        {0x08, 0x84, "Overflow"},    {0x10, 0x85, "Underflow"}, {0x20, 0x86, "Partial loss of precision"},
        {0x40, 0x87, "Stack fault"}, {0x09, 0x81, "Domain"},    {0x0C, 0x83, "Divide by 0"},
        {0x41, 0x81, "Domain"},      {0x28, 0x84, "Overflow"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sweep::fault_row(c.set).code, c.code) << int(c.set);
        EXPECT_STREQ(sweep::fault_row(c.set).message, c.message) << int(c.set);
    }
}

std::string report(const char* message) {
    return std::string("Floating point error: ") + message + ".\nAbnormal program termination\n";
}

// Each case needs a child, since the report ends the process. The probe returns 1 when nothing
// faulted and 2 for an unknown argument, so status 3 can't be mistaken for either. A stack fault
// raises the invalid operation flag too, set 0x41, hence "Domain"; flags=18 raises 0x08 and 0x10,
// and the lower one gives "Overflow".
TEST(FaultReport, RealFaultsOfTheUnitEndWithStatus3) {
    struct Case {
        const char* how;
        std::string err;
    } const cases[] = {
        {"overflow", report("Overflow")},       {"invalid", report("Domain")},
        {"zero-divide", report("Divide by 0")}, {"stack-fault", report("Domain")},
        {"flags=09", report("Domain")},  // invalid operation and overflow together
        {"flags=18", report("Overflow")},       {"handler", "user handler 0x84\n" + report("Overflow")},
    };
    for (const Case& c : cases) {
        const harness::Result r = harness::run({harness::kFaultProbe, c.how});
        EXPECT_EQ(r.status, 3) << c.how;
        EXPECT_EQ(r.err, c.err) << c.how;
        EXPECT_EQ(r.out, "") << c.how << ": streams are not flushed";
    }
}

}  // namespace
