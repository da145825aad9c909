/* libfast_gcc.so: built as gcc -Ofast -fPIC -shared builds it. */
int fast_gcc_add(int a, int b) { return a + b; }
