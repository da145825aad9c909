// Tests that compute under the programs' own float setting, overflow
// unmasked: a step that left the range would fault and end the test binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "core/float_unit.h"

namespace testing_support {

inline void use_programs_setting() {
    core::start_float_unit();
    core::deliver_faults_to([](core::FaultSet, std::uintptr_t) { std::abort(); });
}

class UnderProgramsSetting : public ::testing::Test {
protected:
    void SetUp() override { use_programs_setting(); }
};

}  // namespace testing_support
