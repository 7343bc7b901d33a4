#include "cli/cli.h"

#include <cstdio>
#include <cstring>

#include "parlomo/build_config.h"

namespace parlomo::cli {

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", build::VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: parlomo [-h] [--version]\n");
    return 2;
}

}  // namespace parlomo::cli
