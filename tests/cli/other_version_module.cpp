// A module as another build of the program would have it: the executable must refuse it.
#include "cli/module_entry.h"

PARLOMO_MODULE_EXPORT const char* parlomo_module_version() { return "0.0.1"; }

PARLOMO_MODULE_EXPORT int parlomo_module_main(int, char**) { return 99; }
