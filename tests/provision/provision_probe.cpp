// A separate process that provisions, for tests that kill it half-way and for the benchmark:
//   provision_probe premium DATA_ROOT TARGET      ensure_premium, status texts on stdout
//   provision_probe download URL DEST SIZE SHA256 one verified download
//   provision_probe sha256 FILE                   the file's digest, as installations verify it
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "provision/download.h"
#include "provision/provision.h"

int main(int argc, char** argv) {
    using namespace parlomo::provision;
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "premium" && argc == 4) {
            ensure_premium(argv[2], argv[3], [](const std::string& text) { std::cout << text << std::endl; });
        } else if (command == "download" && argc == 6) {
            _download(argv[2], argv[3], std::stoll(argv[4]), argv[5]);
        } else if (command == "sha256" && argc == 3) {
            std::cout << _sha256(argv[2]) << std::endl;
        } else {
            std::cerr << "usage: provision_probe premium DATA_ROOT TARGET | download URL DEST SIZE SHA256 | sha256 FILE\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "provision_probe: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
