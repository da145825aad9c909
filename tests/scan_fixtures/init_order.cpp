// The init functions in each of the forms the loader runs them: DT_INIT
// (named by the link's -init), two constructors in DT_INIT_ARRAY and, in the
// program, one in DT_PREINIT_ARRAY. Built with each kind of relocation that
// fills the arrays: RELA (x86-64), REL (i386), DT_RELR, none (a program at
// a fixed address).
// What they do, so that the compiler keeps them.
volatile int scan_init_order = 0;

extern "C" void scan_init_by_dt_init() { scan_init_order = 1; }

__attribute__((constructor(101))) static void first_constructor() { scan_init_order = 2; }
__attribute__((constructor(102))) static void second_constructor() { scan_init_order = 3; }

#ifdef WITH_PREINIT
static void preinit() { scan_init_order = 0; }
__attribute__((section(".preinit_array"), used)) static void (*const preinit_entry)() = preinit;

int main() { return 0; }
#endif
