// libscan_clean.so: nothing in it touches the float state.
extern "C" int scan_clean_add(int a, int b) { return a + b; }
