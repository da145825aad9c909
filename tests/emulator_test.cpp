// Under an emulator that does not keep the x87 control word, the programs
// say so at start-up instead of measuring a setting they do not have.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/harness.h"

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";

TEST(Emulator, BothProgramsRefuseAUnitThatIgnoresTheSetting) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "valgrind does not run programs built with AddressSanitizer";
#endif
    if (access(kValgrind, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    for (const char* program : {harness::kLimsweep, harness::kLimpick}) {
        // valgrind emulates the x87 unit the same way under every tool. Its
        // default tool, memcheck, would add reports on the static C runtime's
        // own start-up (it holds the memory that runtime takes with brk for
        // undefined), which are not the programs' output.
        const harness::Result r = harness::run({kValgrind, "-q", "--tool=none", program});
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        EXPECT_EQ(r.status, 4) << name;
        EXPECT_EQ(r.err, name +
                             ": the float unit does not keep the control setting 0x1332 (it reads back 0x037F);"
                             " nothing measured here would be true\n");
        EXPECT_EQ(r.out, "") << name;
    }
}

}  // namespace
