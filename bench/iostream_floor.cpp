// limsweep's floor: a static C++ program that initialises <iostream> (the
// standard streams' construction, which including it brings in) and exits.
#include <iostream>

int main() { return 0; }
