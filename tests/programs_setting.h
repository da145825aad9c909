// Tests that compute under the programs' own float setting, overflow
// unmasked: a step that left the range would fault, outside any catching
// call, and end the test binary by SIGFPE.
#pragma once

#include <gtest/gtest.h>

#include "core/float_unit.h"

namespace testing_support {

inline void use_programs_setting() { core::start_float_unit(); }

class UnderProgramsSetting : public ::testing::Test {
protected:
    void SetUp() override { use_programs_setting(); }
};

}  // namespace testing_support
