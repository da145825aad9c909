// limsweep: the limits of single, double and extended, one after the other.
// Before main, sweep/startup.cpp has set the float unit, opened the console
// and given std::cout its number forms.
#include <cstdint>
#include <iomanip>
#include <iostream>

#include "console/console.h"
#include "console/title.h"
#include "core/fault_catch.h"
#include "core/float_unit.h"
#include "core/searches.h"
#include "sweep/fault_report.h"

namespace {

struct Labels {
    const char* x0;
    const char* xeps;
    const char* xinf;
};

void write_rule(char c) {
    for (int i = 0; i < console::kColumns; ++i) std::cout.put(c);
}

template <class T> void sweep_format(const Labels& labels, T& num, T& temp, T& box, std::int32_t& count) {
    core::X0(num, temp, count);
    std::cout << labels.x0 << std::setw(6) << -count << " | Prev. Value= " << temp << std::endl;
    core::Xeps(num, temp, box, count);
    std::cout << labels.xeps << std::setw(6) << 1 - count << " = " << temp << std::endl;
    core::Xinf(num, temp, count);
    std::cout << labels.xinf << std::setw(6) << count << " = " << temp << std::endl;
    write_rule('-');
}

}  // namespace

int main() {
    float FlNum = 0;
    float FlTemp = 0;
    float FlBox = 0;
    double DoNum = 0;
    double DoTemp = 0;
    double DoBox = 0;
    long double LongDoNum = 0;
    long double LongDoTemp = 0;
    long double LongDoBox = 0;
    std::int32_t count = 0;

    console::clear_screen();
    std::cout << std::scientific;
    std::cout << console::kTitle << std::endl;
    write_rule('=');
    // The searches and their lines, under the program's setting: an x87
    // fault ends them on the spot (the first Xinf's overflow always does),
    // and the fault report ends the run. Nothing in them holds an object
    // with a destructor across a search.
    auto searches = [&] {
        sweep_format({"Float: X0=  2 power ", "Float: Xeps=2 power ", "Float: Xinf=2 power "}, FlNum, FlTemp, FlBox,
                     count);
        sweep_format({"Double: X0=  2 power ", "Double: Xeps=2 power ", "Double: Xinf=2 power "}, DoNum, DoTemp, DoBox,
                     count);
        sweep_format({"Long Double: X0=  2 power ", "Long Double: Xeps=2 power ", "Long Double: Xinf=2 power "},
                     LongDoNum, LongDoTemp, LongDoBox, count);
    };
    const core::CaughtFault fault = core::run_catching_faults(core::program_float_setting(), searches);
    if (fault.faulted) sweep::report_float_fault(fault.raised_unmasked, fault.instruction);
    std::cout << " Press any key to exit..." << std::flush;
    console::wait_key();
    return 0;
}
