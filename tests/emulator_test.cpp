// Under an emulator whose float unit is not what the setting makes of it,
// the programs say so at start-up instead of measuring: valgrind does not
// keep the x87 control word, qemu-user keeps it but stores infinity where
// the unit faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/harness.h"

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";
// The user-mode emulator of the programs' own architecture.
constexpr const char* kQemu = sizeof(void*) == 8 ? "/usr/bin/qemu-x86_64" : "/usr/bin/qemu-i386";

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

TEST(Emulator, BothProgramsRefuseAUnitThatIgnoresTheSetting) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "valgrind does not run programs built with AddressSanitizer";
#endif
    if (access(kValgrind, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    for (const char* program : {harness::kLimsweep, harness::kLimpick}) {
        // valgrind emulates the x87 unit the same way under every tool. Its
        // default tool, memcheck, would add reports on the static C runtime's
        // own start-up (it holds the memory that runtime takes with brk for
        // undefined), and for dynamically linked i386 programs it needs the
        // dynamic loader's debugging symbols: neither is the programs' output.
        const harness::Result r = harness::run({kValgrind, "-q", "--tool=none", program});
        const std::string name = name_of(program);
        EXPECT_EQ(r.status, 4) << name;
        EXPECT_EQ(r.err, name +
                             ": the float unit does not keep the control setting 0x1332 (it reads back 0x037F);"
                             " nothing measured here would be true\n");
        EXPECT_EQ(r.out, "") << name;
    }
}

TEST(Emulator, EveryBuildRefusesAUnitThatDoesNotDeliverTheOverflowFault) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not map under qemu-user";
#endif
    if (access(kQemu, X_OK) != 0) GTEST_SKIP() << "qemu-user is not installed";
    for (const char* program : {harness::kLimsweep, harness::kLimsweepO0, harness::kLimpick, harness::kLimpickO0}) {
        const harness::Result r = harness::run({kQemu, program});
        const std::string name = name_of(program);
        EXPECT_EQ(r.status, 4) << name;
        EXPECT_EQ(r.err, name +
                             ": the float unit does not deliver the overflow fault its setting unmasks;"
                             " nothing measured here would be true\n");
        EXPECT_EQ(r.out, "") << name << ": not a line measured";
    }
}

}  // namespace
