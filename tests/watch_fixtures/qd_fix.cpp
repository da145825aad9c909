// qd_fix: libqd's fpu_fix_start, as a program that uses double-double
// arithmetic on the x87 calls it first.
#include <qd/fpu.h>

int main() {
    unsigned int old = 0;
    fpu_fix_start(&old);
    return 0;
}
