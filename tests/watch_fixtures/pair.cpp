// libpair.so: nothing of its own; it needs libchanger_a.so and
// libchanger_b.so, so that one dlopen of it runs both constructors.
extern "C" int pair_marker() { return 2; }
