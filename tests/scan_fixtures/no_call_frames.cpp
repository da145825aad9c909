// libno_call_frames.so: code with no call frame information and no symbols
// (built without them, and stripped), as Free Pascal's programs are, and a
// byte that begins no instruction before its writer: all of an object
// without call frame information is code, that byte too.
#include <cstdint>

extern "C" void scan_no_frames_marker() {
    // Never run: 0F 04 begins no instruction in either class.
    asm volatile("jmp 1f\n\t.byte 0x0f, 0x04\n1:");
}

extern "C" void scan_no_frames_round_down() {
    std::uint16_t control = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    control = static_cast<std::uint16_t>((control & ~0x0C00U) | 0x0400U);
    asm volatile("fldcw %0" : : "m"(control));
}
