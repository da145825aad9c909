// libwrapper.so: clean itself, but needs libfast.so, so that loading it
// brings libfast.so in.
extern "C" int fast_add(int a, int b);
extern "C" int wrapped_add(int a, int b) { return fast_add(a, b); }
