// A separate process that runs one piece of the update subsystem, for the benchmark
// (bench_update_install.py):
//   update_probe check DATA_ROOT        one start-up check, with the update service that
//                                       PARLOMO_UPDATE_API names (developer mode); prints
//                                       the milliseconds it took and its outcome
//   update_probe fetch URL SIZE SHA256 DIR   downloads, verifies and unpacks an update
//                                       archive into DIR, as an installation does
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/errors.h"
#include "update/update_check.h"
#include "update/update_install.h"

namespace fs = std::filesystem;
using namespace parlomo;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "check" && argc == 3) {
            UpdateEnvironment environment;
            environment.data_root = argv[2];
            environment.installed_binary = fs::path(argv[2]) / "runtime/client/parlomo";
            environment.log = [](const std::string&) {};
            const auto started = std::chrono::steady_clock::now();
            std::string outcome;
            try {
                outcome = check_and_apply_update(nullptr, environment) ? "installed" : "nothing";
            } catch (const std::exception& error) {
                outcome = "failed";
            }
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            std::printf("%.3f %s\n", ms, outcome.c_str());
            return 0;
        }
        if (mode == "fetch" && argc == 6) {
            const fs::path dir = argv[5];
            const fs::path archive = dir / "Parlomo-Linux-update.tar.gz";
            const int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) throw_errno(archive.string());
            _download_update_archive(argv[2], std::stoll(argv[3]), argv[4], fd, std::chrono::seconds(30));
            fs::create_directory(dir / "extracted", dir);
            _safe_extract(fd, dir / "extracted");
            ::close(fd);
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "update_probe: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: update_probe check DATA_ROOT | fetch URL SIZE SHA256 DIR\n");
    return 2;
}
