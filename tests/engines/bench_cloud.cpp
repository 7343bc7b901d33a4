// Client-side latency of the cloud engine on loopback, against the scripted cloud service
// (tests/fixtures/cloud/bench.py) over wss:// with a test CA:
//   - delta: from the server sending a delta to its new piece handed to on_text (the service's
//     typing function), over every delta of every dictation;
//   - completed: from the server sending the final text and the completed event to stop()
//     returning the dictation's text, ready to insert, per dictation.
// The server stamps each word with its CLOCK_MONOTONIC time, the clock of steady_clock, so the
// figures include the loopback transfer and TLS but none of the server's own work.
// Built with the tests, run by hand:
//   tests/engines/cloud_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/cloud_streaming.h"
#include "support/scripted_cloud.h"

namespace {

using parlomo::CloudBridge;
using parlomo::CloudOptions;
using Clock = std::chrono::steady_clock;

// The server's stamp at the end of a piece ("... t<nanoseconds>"), as microseconds to now.
double microseconds_since_stamp(const std::string& text) {
    const size_t at = text.rfind('t');
    const long long stamp = std::stoll(text.substr(at + 1));
    const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return static_cast<double>(now - stamp) / 1000.0;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

void CloudLatency(benchmark::State& state) {
    const int dictations = static_cast<int>(state.range(0));
    constexpr int APPENDS = 20;
    parlomo::testing::ScriptedCloud cloud("bench");
    CloudOptions options;
    options.transport = cloud.transport();
    auto engine = CloudBridge::create(true, options);

    std::mutex lock;
    std::vector<double> deltas;
    std::vector<double> completed;
    engine->set_on_text([&](const std::string& piece) {
        double us = microseconds_since_stamp(piece);
        std::lock_guard guard(lock);
        deltas.push_back(us);
    });
    const std::string block(3200, '\0');
    for (auto _ : state) {
        for (int i = 0; i < dictations; ++i) {
            engine->start("fr-FR");
            for (int a = 0; a < APPENDS; ++a) {
                engine->send_audio(block);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            const std::string text = engine->stop();
            completed.push_back(microseconds_since_stamp(text));
        }
    }
    engine->close();
    std::lock_guard guard(lock);
    state.counters["dictations"] = static_cast<double>(completed.size());
    state.counters["deltas"] = static_cast<double>(deltas.size());
    state.counters["delta_p50_us"] = percentile(deltas, 0.50);
    state.counters["delta_p95_us"] = percentile(deltas, 0.95);
    state.counters["completed_p50_us"] = percentile(completed, 0.50);
    state.counters["completed_p95_us"] = percentile(completed, 0.95);
}
BENCHMARK(CloudLatency)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
