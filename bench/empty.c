/* The floor of any process: exec, start-up of the C runtime, exit. */
int main(void) { return 0; }
