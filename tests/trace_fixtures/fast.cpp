// Built with -Ofast: the compiler's start-up code sets FTZ and DAZ when the
// library is loaded, in the loading thread.
extern "C" double fast_twice(double x) { return x * 2; }
