// ftz_on and ftz_off: a library's functions that set and clear FTZ, each a
// change of the caller's state; ftz_pulse sets it and puts it back itself.
namespace {
unsigned mxcsr() {
    unsigned m = 0;
    asm volatile("stmxcsr %0" : "=m"(m));
    return m;
}
void load(unsigned m) { asm volatile("ldmxcsr %0" : : "m"(m)); }
}  // namespace

extern "C" void ftz_on() { load(mxcsr() | 0x8000U); }
extern "C" void ftz_off() { load(mxcsr() & ~0x8000U); }
extern "C" void ftz_pulse() {
    const unsigned found = mxcsr();
    load(found | 0x8000U);
    load(found);
}
