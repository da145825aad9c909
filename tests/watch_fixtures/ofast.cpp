// ofast: built with -Ofast, so that its own start-up code turns FTZ and DAZ
// on before main.
#include <cstdio>

int main() {
    volatile double tiny = 1e-310;
    (void)std::printf("%s\n", tiny * 1.0 == 0.0 ? "flushed" : "subnormal");
    return 0;
}
