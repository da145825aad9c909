// pool N: starts libpool.so's N workers and waits for them.
#include <cstdlib>

extern "C" int start_pool(int n);

int main(int argc, char** argv) { return start_pool(argc > 1 ? std::atoi(argv[1]) : 2); }
