// Needs libfast.so and libprecision.so: one dlopen of it loads two changers.
extern "C" int pair_marker() { return 2; }
