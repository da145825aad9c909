// Its constructor sets the x87 precision to 53 bits (as libqd's
// fpu_fix_start does), a change of the loading thread's state.
namespace {
[[gnu::constructor]] void set_precision() {
    unsigned short cw = 0;
    asm volatile("fnstcw %0" : "=m"(cw));
    cw = static_cast<unsigned short>((cw & ~0x0300U) | 0x0200U);
    asm volatile("fldcw %0" : : "m"(cw));
}
}  // namespace
