#include "cli/cli.h"

int main(int argc, char** argv) { return parlomo::cli::main(argc, argv); }
