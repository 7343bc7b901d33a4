#pragma once

namespace parlomo::cli {

// The whole command line: parses `argv`, runs one command, returns the exit status.
int main(int argc, char** argv);

}  // namespace parlomo::cli
