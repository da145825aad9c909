// libclean.so: changes nothing of the float state.
extern "C" int clean_add(int a, int b) { return a + b; }
