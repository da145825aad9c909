/* The floor of a program that asks on the terminal: open /dev/tty as limpick
   does, write the text given as the argument, exit. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return 1;
    const size_t length = strlen(argv[1]);
    return write(tty, argv[1], length) == (ssize_t)length ? 0 : 1;
}
