/*
 * Puts measured limits, and the way the doubling past the largest power ended, into words and
 * JSON. Each writer branches on how the search ended and emits only the members that fit that end.
 */
#include "measure/limit_words.h"

#include <cstdio>
#include <optional>

namespace measure {

const char* fault_name(core::FaultSet set) {
    return core::kExceptionNames[static_cast<unsigned>(core::lowest_fault(set))];
}

std::string limit_text(const Limit& limit) {
    switch (limit.end) {
    case LimitEnd::DoesNotEnd: return "does not end";
    case LimitEnd::Fault: return std::string("ends in the ") + fault_name(limit.fault) + " fault";
    case LimitEnd::Value: break;
    }
    // The test is whether there is a power, not whether it is nonzero: the value 1 has power 0 and
    // is written 2^0. Other values fall back to the decimal form.
    const std::optional<int> power = power_of_two(limit.value);
    return power ? "2^" + std::to_string(*power) : decimal_form(limit.value);
}

void write_limit(json::Writer& w, const Limit& limit, NumberForms& forms) {
    w.begin_object();
    switch (limit.end) {
    case LimitEnd::DoesNotEnd: w.member("does_not_end", true).member("rounds", limit.rounds); break;
    case LimitEnd::Fault: w.member("fault", fault_name(limit.fault)); break;
    case LimitEnd::Value: {
        const Forms& f = forms.of(limit.value);
        w.member("hex", f.hex).member("decimal", f.decimal).key("power");
        if (f.power)
            w.number(*f.power);
        else
            w.null();
        break;
    }
    }
    w.end_object();
}

std::string instruction_name(const unsigned char (&opcode)[2]) {
    // Bits 3 to 5 of the second byte tell apart instructions that share a first byte: 0x5D gives
    // 3, so D9 5D is fstp m32, while a 2 there would be fst m32.
    const unsigned reg = (opcode[1] >> 3) & 7U;
    if (opcode[0] == 0xD9 && reg == 2) return "fst m32";
    if (opcode[0] == 0xDD && reg == 2) return "fst m64";
    if (opcode[0] == 0xD9 && reg == 3) return "fstp m32";
    if (opcode[0] == 0xDD && reg == 3) return "fstp m64";
    if (opcode[0] == 0xDB && reg == 7) return "fstp m80";
    if ((opcode[0] == 0xD8 || opcode[0] == 0xDC) && reg == 1) return "fmul";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string("opcode ") + kDigits[opcode[0] >> 4] + kDigits[opcode[0] & 15U];
}

void write_overflow(json::Writer& w, const OverflowEnd& overflow, NumberForms& forms) {
    w.begin_object();
    if (overflow.faulted) {
        // Room for 0x, the 16 digits of a 64-bit offset and the closing null, 19 bytes in all.
        char offset[32];
        (void)std::snprintf(offset, sizeof offset, "0x%llX", static_cast<unsigned long long>(overflow.offset));
        w.member("fault", fault_name(overflow.fault))
            .member("instruction", instruction_name(overflow.opcode))
            .member("offset", std::string(offset));
    } else {
        // stored is filled in only where the doubling did not fault. The null fault is still
        // written, so a reader can tell the two cases by that one key.
        w.key("fault").null().member("stored", forms.of(overflow.stored).decimal);
    }
    w.end_object();
}

}  // namespace measure
