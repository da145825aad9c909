// One of the small libraries many_loads opens: a function and nothing else.
extern "C" int SMALL_NAME() { return SMALL_NUMBER; }
