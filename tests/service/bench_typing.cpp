// From a delta on its way to the service to the typing program running: the cloud engine
// against the scripted cloud service (tests/fixtures/cloud/bench.py), with the service's
// typing path (the typing gate, then insert_text with a configured SORELL_TEXT_COMMAND) as
// its text callback, in a process that has the service's libraries and the engine's threads.
// The typing program (typing_stamp.c) notes when its main began.
//
// Beside it, in the same process and run, its floor: the same program started with a bare
// posix_spawn, from the call to its main. Each delta is sent only once the previous piece is
// typed, so no piece waits behind another. The server reports when each send returned (see
// bench.py): the figure leaves the server's own work out.
// Run through scripts/bench, or by hand:
//   tests/service/typing_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "engines/cloud_streaming.h"
#include "service/desktop_programs.h"
#include "service/typing_gate.h"
#include "support/scripted_cloud.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// (main's time, text) of every line that typing_stamp appended to `log`.
std::vector<std::pair<long long, std::string>> stamped(const std::string& log) {
    std::vector<std::pair<long long, std::string>> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t blank = line.find(' ');
        lines.emplace_back(std::stoll(line.substr(0, blank)), line.substr(blank + 1));
    }
    return lines;
}

// The floor: the typing program started by a bare posix_spawn; nanoseconds from the call.
long long bare_spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid;
    const long long began = now_ns();
    if (::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) {
        throw std::runtime_error("posix_spawn");
    }
    int raw;
    ::waitpid(pid, &raw, 0);
    return began;
}

void TypingLatency(benchmark::State& state) {
    const int dictations = static_cast<int>(state.range(0));
    constexpr int APPENDS = 20;
    parlomo::testing::TempDir dir("parlomo-typing-bench");
    const std::string typed_log = (dir / "typed.log").string();
    const std::string floor_log = (dir / "floor.log").string();

    parlomo::testing::ScriptedCloud cloud("bench");
    parlomo::CloudOptions options;
    options.transport = cloud.transport();
    auto engine = parlomo::CloudBridge::create(true, options);

    auto env = parlomo::process::current_environment();
    env.push_back(std::string("SORELL_TEXT_COMMAND=") + TYPING_STAMP + " " + typed_log);
    std::mutex lock;
    std::condition_variable changed;
    int typed = 0;
    auto gate = std::make_shared<parlomo::service::TypingGate>();
    engine->set_on_text(gate->callback([&](const std::string& piece) {
        parlomo::service::insert_text(piece, env);
        std::lock_guard guard(lock);
        ++typed;
        changed.notify_all();
    }));

    std::vector<double> floor_us;
    const std::string block(3200, '\0');
    for (auto _ : state) {
        for (int i = 0; i < dictations; ++i) {
            engine->start("fr-FR");
            for (int a = 0; a < APPENDS; ++a) {
                std::unique_lock guard(lock);
                const int before = typed;
                engine->send_audio(block);
                changed.wait_for(guard, std::chrono::seconds(5), [&] { return typed != before; });
            }
            engine->stop();
            for (int a = 0; a < APPENDS; ++a) {
                std::ofstream(floor_log, std::ios::trunc).close();
                const long long began = bare_spawn({TYPING_STAMP, floor_log, "floor"}, env);
                floor_us.push_back(static_cast<double>(stamped(floor_log).at(0).first - began) / 1000.0);
            }
        }
    }
    engine->close();

    std::map<long long, long long> sent;
    while (auto line = cloud.server.read_line(std::chrono::milliseconds(500))) {
        if (line->rfind("SENT ", 0) != 0) continue;
        std::istringstream words(line->substr(5));
        long long stamp = 0, done = 0;
        words >> stamp >> done;
        sent[stamp] = done;
    }
    std::vector<double> typing_us;
    for (const auto& [main_began, piece] : stamped(typed_log)) {
        const long long stamp = std::stoll(piece.substr(piece.rfind('t') + 1));
        if (auto found = sent.find(stamp); found != sent.end()) {
            typing_us.push_back(static_cast<double>(main_began - found->second) / 1000.0);
        }
    }
    state.counters["pieces"] = static_cast<double>(typing_us.size());
    state.counters["typing_p50_us"] = median(typing_us);
    state.counters["typing_p95_us"] = percentile(typing_us, 0.95);
    state.counters["floor_p50_us"] = median(floor_us);
    state.counters["ratio"] = median(typing_us) / median(floor_us);
}
BENCHMARK(TypingLatency)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
