// limpick: the limits of one float format, chosen by the user. Its overflow
// search always ends in the unit's fault, which main turns into the run-time
// error end; the exit hook then reports the search from what it left behind.
// Before main, pick/startup.cpp has set the float unit and opened the
// console on the terminal.
#include <cstdint>
#include <string_view>

#include "console/console.h"
#include "console/title.h"
#include "core/fault_catch.h"
#include "core/float_unit.h"
#include "core/searches.h"
#include "pick/checked_output.h"
#include "pick/choose_type.h"
#include "pick/end_run.h"
#include "pick/globals.h"
#include "pick/number_forms.h"

namespace pick {
namespace {

ExitHook previousExitHook = nullptr;

constexpr std::string_view kXinfLabels[3] = {"Single: Xinf= 2 power ", "Double: Xinf= 2 power ",
                                             "Extended: Xinf= 2 power "};

void put_count(std::int32_t value) {
    char text[kFormMax];
    put({text, count_field(value, kCountWidth, text)});
}

void put_real(long double value) {
    char text[kFormMax];
    put({text, real_form(value, kRealWidth, text)});
}

long double chosen_previous() {
    switch (chosenKind) {
    case core::FloatKind::Single: return FlTemp;
    case core::FloatKind::Double: return DoTemp;
    case core::FloatKind::Extended: return LongDoTemp;
    }
    return LongDoTemp;
}

// One result line: label, count field, separator, value, line end; each
// piece followed by the input/output check.
void write_result(std::string_view label, std::int32_t shown_count, std::string_view separator, long double value) {
    put(label);
    check_io();
    put_count(shown_count);
    check_io();
    put(separator);
    check_io();
    put_real(value);
    check_io();
    put_line_end();
    check_io();
}

void ReportOverflow() {
    ExitHookChain = previousExitHook;
    if (runErrorCode != 205) return;
    write_result(kXinfLabels[static_cast<unsigned>(chosenKind)], core::power_that_overflowed(count), " =  ",
                 chosen_previous());
    put_line_end();
    check_io();
    put("Press any key to view the error message and exit...");
    check_io();
    put_line_end();
    check_io();
    console::wait_key();
}

// The overflow search runs in run_catching_faults: its fault, which always
// comes, ends it there with count and the previous value in the globals, as
// the search stored them, and is returned.
template <class T>
core::CaughtFault Probe(std::string_view x0_label, std::string_view xeps_label, T& num, T& temp, T& box) {
    core::X0(num, temp, count);
    write_result(x0_label, -count, " | Prev. Value= ", temp);
    core::Xeps(num, temp, box, count);
    write_result(xeps_label, 1 - count, " = ", temp);
    auto xinf = [&num, &temp] { core::Xinf(num, temp, count); };
    return core::run_catching_faults(core::program_float_setting(), xinf);
}

core::CaughtFault ProbeSingle() {
    return Probe("Single: X0=   2 power ", "Single: Xeps= 2 power ", FlNum, FlTemp, FlBox);
}
core::CaughtFault ProbeDouble() {
    return Probe("Double: X0=   2 power ", "Double: Xeps= 2 power ", DoNum, DoTemp, DoBox);
}
core::CaughtFault ProbeExtended() {
    return Probe("Extended: X0=   2 power ", "Extended: Xeps= 2 power ", LongDoNum, LongDoTemp, LongDoBox);
}

core::CaughtFault ProbeChosen() {
    switch (chosenKind) {
    case core::FloatKind::Single: return ProbeSingle();
    case core::FloatKind::Double: return ProbeDouble();
    case core::FloatKind::Extended: return ProbeExtended();
    }
    return ProbeSingle();
}

}  // namespace
}  // namespace pick

int main() {
    using namespace pick;
    previousExitHook = ExitHookChain;
    ExitHookChain = ReportOverflow;
    put_clear_screen();
    check_io();
    put(console::kTitle);
    check_io();
    put_line_end();
    check_io();
    put({console::kTitleRule.data(), console::kTitleRule.size()});
    check_io();
    ChooseType();
    const core::CaughtFault fault = ProbeChosen();
    if (fault.faulted) EndRun(float_fault_code(fault.raised_unmasked), fault.instruction);
    EndRun(0);
}
