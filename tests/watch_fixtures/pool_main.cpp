// pool N: starts libpool.so's N workers and waits for them.
#include <cstdlib>

extern "C" int start_pool(int n);

int main(int argc, char** argv) {
    return start_pool(argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 2);
}
