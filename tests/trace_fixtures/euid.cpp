// Says its effective user id: set-user-ID root, it is 0 wherever the kernel
// let the exec gain the privilege.
#include <unistd.h>
#include <cstdio>

int main() {
    std::printf("euid %d\n", static_cast<int>(geteuid()));
    return 0;
}
