// What a desktop shortcut costs: the real "parlomo" client commands beside their floor, a
// minimal C client (min_client.c) doing the same exchange on the same socket, run in turn so
// that both see the same machine load. "status" asks a real service; "toggle" and "quit" ask a
// stand-in that answers at once (a real "quit" would end the service, a real "toggle" would
// start dictations). Also the time a service takes from its start to its first answer, and
// the libraries it maps.
//
// PARLOMO_BENCH_EXECUTABLE runs another build's executable under the same measurement.
// Run through scripts/bench, or by hand:
//   tests/e2e/client_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/socket_client.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int PAIRS = 60;
constexpr int WARM_UP = 5;

std::string executable() {
    const char* chosen = std::getenv("PARLOMO_BENCH_EXECUTABLE");
    return chosen && *chosen ? chosen : PARLOMO_EXECUTABLE;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::vector<char*> pointers(const std::vector<std::string>& words) {
    std::vector<char*> out;
    for (const auto& word : words) out.push_back(const_cast<char*>(word.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts `argv` with standard streams on /dev/null; the same way for the program and its floor.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int reap(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid");
    }
    return raw;
}

// Milliseconds from the start of `argv` to its end, which must be a success.
double run_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto began = Clock::now();
    int raw = reap(start(argv, env));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) throw std::runtime_error(argv[0] + " " + argv.back() + " failed");
    return ms;
}

struct Profile {
    parlomo::testing::TempDir dir{"parlomo-bench"};
    fs::path run = dir / "run";
    fs::path socket = run / "parlomo.sock";
    std::vector<std::string> env{"HOME=" + dir.path().string(),
                                 "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                 "XDG_DATA_HOME=" + (dir / "data").string(),
                                 "XDG_STATE_HOME=" + (dir / "state").string(),
                                 "XDG_RUNTIME_DIR=" + run.string(),
                                 "LANG=C.UTF-8",
                                 "PATH=/usr/bin:/bin",
                                 "PARLOMO_DISABLE_AUTO_UPDATE=1"};
    Profile() {
        fs::create_directory(run);
        fs::permissions(run, fs::perms(0700));
    }
};

// A running "parlomo daemon" of the profile, up once it answers "status".
class Service {
public:
    explicit Service(const Profile& profile) : _profile(profile) {
        auto began = Clock::now();
        _pid = start({executable(), "daemon"}, profile.env);
        while (!answers()) {
            if (Clock::now() - began > std::chrono::seconds(20)) throw std::runtime_error("the service did not start");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        start_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }
    ~Service() {
        (void)parlomo::testing::raw_exchange(_profile.socket, "quit\n");
        auto until = Clock::now() + std::chrono::seconds(10);
        int raw;
        while (::waitpid(_pid, &raw, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(_pid, SIGKILL);
                reap(_pid);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    pid_t pid() const { return _pid; }
    double start_ms = 0;

    // The shared libraries mapped into the service, by file name.
    std::set<std::string> libraries() const {
        std::ifstream maps("/proc/" + std::to_string(_pid) + "/maps");
        std::set<std::string> names;
        for (std::string line; std::getline(maps, line);) {
            auto slash = line.rfind('/');
            if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) names.insert(line.substr(slash + 1));
        }
        return names;
    }

private:
    bool answers() const {
        auto reply = parlomo::testing::raw_exchange(_profile.socket, "status\n");
        return reply && reply->find("\"ok\": true") != std::string::npos;
    }
    const Profile& _profile;
    pid_t _pid;
};

// Answers every command at once, with what the service answers "toggle".
class StandIn {
public:
    explicit StandIn(const fs::path& socket_path) : _fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_fd, 16) != 0) {
            throw std::runtime_error("cannot listen on " + socket_path.string());
        }
        _thread = std::thread([this] { serve(); });
    }
    ~StandIn() {
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }

private:
    void serve() {
        static const std::string reply = "{\"ok\": true, \"status\": \"starting\", \"status_code\": \"starting\"}\n";
        while (!_stop) {
            int client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char request[4096];
            if (::recv(client, request, sizeof request, 0) > 0) (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    int _fd;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The command against the service (status) or the stand-in (toggle, quit), in turn with the
// floor; ratio of medians.
void ClientCommand(benchmark::State& state) {
    static const char* const COMMANDS[] = {"status", "toggle", "quit"};
    const std::string command = COMMANDS[state.range(0)];
    Profile profile;
    std::unique_ptr<Service> service;
    std::unique_ptr<StandIn> stand_in;
    if (command == "status") {
        service = std::make_unique<Service>(profile);
    } else {
        stand_in = std::make_unique<StandIn>(profile.socket);
    }
    const std::vector<std::string> program{executable(), command};
    const std::vector<std::string> floor{MIN_CLIENT, profile.socket.string(), command};
    std::vector<double> ours, floors;
    for (auto _ : state) {
        for (int i = 0; i < WARM_UP + PAIRS; ++i) {
            double a, b;
            if (i % 2) {
                a = run_ms(program, profile.env);
                b = run_ms(floor, profile.env);
            } else {
                b = run_ms(floor, profile.env);
                a = run_ms(program, profile.env);
            }
            if (i < WARM_UP) continue;
            ours.push_back(a);
            floors.push_back(b);
        }
    }
    state.SetLabel(command);
    state.counters["ms"] = median(ours);
    state.counters["floor_ms"] = median(floors);
    state.counters["ratio"] = median(ours) / median(floors);
}
BENCHMARK(ClientCommand)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// From "parlomo daemon" to its first answer, and whether it maps the window's libraries.
void ServiceStart(benchmark::State& state) {
    std::vector<double> starts;
    size_t libraries = 0;
    bool qt = false;
    for (auto _ : state) {
        for (int i = 0; i < 7; ++i) {
            Profile profile;
            Service service(profile);
            starts.push_back(service.start_ms);
            auto names = service.libraries();
            libraries = names.size();
            for (const auto& name : names) qt = qt || name.rfind("libQt", 0) == 0;
        }
    }
    state.counters["ms"] = median(starts);
    state.counters["libraries"] = static_cast<double>(libraries);
    state.counters["maps_qt"] = qt ? 1 : 0;
}
BENCHMARK(ServiceStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
