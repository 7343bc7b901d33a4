// The smallest module of this machine: what the stand-in builds of the installation tests
// hold in place of the program's modules, which the installation judges as shared objects.
extern "C" int parlomo_stand_in_module() { return 0; }
