// A shared object that is not a module of the program: it has no entry.
extern "C" __attribute__((visibility("default"))) int parlomo_something_else() { return 0; }
