// limpick: the limits of one float format, chosen by the user. Its overflow
// search always ends in the unit's fault; the exit hook then reports it.
#include <cstdint>
#include <string_view>

#include "console/console.h"
#include "core/searches.h"
#include "core/title.h"
#include "pick/choose_type.h"
#include "pick/end_run.h"
#include "pick/globals.h"
#include "pick/number_forms.h"
#include "pick/number_reader.h"

namespace pick {

std::uint8_t chosenKind = 0;
std::int32_t count = 0;
float FlNum, FlTemp, FlBox;
double DoNum, DoTemp, DoBox;
long double LongDoNum, LongDoTemp, LongDoBox;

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
    case 0: return FlTemp;
    case 1: return DoTemp;
    default: return LongDoTemp;
    }
}

void ReportOverflow() {
    ExitHookChain = previousExitHook;
    if (runErrorCode != 205) return;
    put(kXinfLabels[chosenKind]);
    check_io();
    put_count(count + 1);
    check_io();
    put(" =  ");
    check_io();
    put_real(chosen_previous());
    check_io();
    put_line_end();
    check_io();
    put_line_end();
    check_io();
    put("Press any key to view the error message and exit...");
    check_io();
    put_line_end();
    check_io();
    console::wait_key();
}

template <class T> void Probe(std::string_view x0_label, std::string_view xeps_label, T& num, T& temp, T& box) {
    core::X0(num, temp, count);
    put(x0_label);
    check_io();
    put_count(-count);
    check_io();
    put(" | Prev. Value= ");
    check_io();
    put_real(temp);
    check_io();
    put_line_end();
    check_io();
    core::Xeps(num, temp, box, count);
    put(xeps_label);
    check_io();
    put_count(1 - count);
    check_io();
    put(" = ");
    check_io();
    put_real(temp);
    check_io();
    put_line_end();
    check_io();
    core::Xinf(num, temp, count);
}

void ProbeSingle() { Probe("Single: X0=   2 power ", "Single: Xeps= 2 power ", FlNum, FlTemp, FlBox); }
void ProbeDouble() { Probe("Double: X0=   2 power ", "Double: Xeps= 2 power ", DoNum, DoTemp, DoBox); }
void ProbeExtended() {
    Probe("Extended: X0=   2 power ", "Extended: Xeps= 2 power ", LongDoNum, LongDoTemp, LongDoBox);
}

}  // namespace
}  // namespace pick

int main() {
    using namespace pick;
    previousExitHook = ExitHookChain;
    ExitHookChain = ReportOverflow;
    if (!console::clear_screen()) ioResult = kWriteFailed;
    check_io();
    put(core::kTitle);
    check_io();
    put_line_end();
    check_io();
    put(std::string_view("================================================================================"));
    check_io();
    ChooseType();
    switch (chosenKind) {
    case 0: ProbeSingle(); break;
    case 1: ProbeDouble(); break;
    default: ProbeExtended(); break;
    }
    EndRun(0);
}
