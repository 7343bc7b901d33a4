// Client-side latency of the cloud engine on loopback, against the scripted cloud service
// (tests/fixtures/cloud/bench.py) over wss:// with a test CA:
//   - delta: from a delta's bytes on the wire to its new piece handed to on_text (the
//     service's typing function), over every delta of every dictation;
//   - completed: from the completed event's bytes on the wire to stop() returning the
//     dictation's text, ready to insert, per dictation.
// "On the wire" lies between two times that the server reports for the message's last frame,
// with its CLOCK_MONOTONIC clock (the clock of steady_clock): when its transport write began
// (the figures "from the write call", which hold the server's TLS encryption and send) and when
// that write returned (the figures "from its return", which can come out below the true
// latency, even negative, when the server is descheduled between its send and its clock read,
// as on a loaded machine). Both hold the loopback transfer and the client's whole receive path
// (TLS, framing, JSON, transcript), and none of the server's JSON encoding and framing.
// Run through scripts/bench, or by hand:
//   tests/engines/cloud_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/cloud_streaming.h"
#include "support/scripted_cloud.h"

namespace {

using parlomo::CloudBridge;
using parlomo::CloudOptions;
using Clock = std::chrono::steady_clock;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The server's stamp at the end of a piece ("... t<nanoseconds>").
long long stamp_of(const std::string& text) { return std::stoll(text.substr(text.rfind('t') + 1)); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

struct Sent {
    long long returned = 0;  // when the server's write of the message's last frame returned
    long long began = 0;     // when that write began
};

// Stamp -> the times of the server's last write of that message, from its "SENT" lines.
std::map<long long, Sent> sent_times(parlomo::testing::FixtureProcess& server) {
    std::map<long long, Sent> sent;
    while (auto line = server.read_line(std::chrono::milliseconds(500))) {
        if (line->rfind("SENT ", 0) != 0) continue;
        std::istringstream words(line->substr(5));
        long long stamp = 0;
        Sent times;
        words >> stamp >> times.returned >> times.began;
        sent[stamp] = times;
    }
    return sent;
}

// Microseconds from each message on the wire (the time that `when` picks) to its arrival;
// arrivals whose send was not reported are left out.
std::vector<double> latencies(const std::vector<std::pair<long long, long long>>& arrivals,
                              const std::map<long long, Sent>& sent, long long Sent::*when) {
    std::vector<double> out;
    for (const auto& [stamp, at] : arrivals) {
        if (auto found = sent.find(stamp); found != sent.end()) {
            out.push_back(static_cast<double>(at - found->second.*when) / 1000.0);
        }
    }
    return out;
}

void CloudLatency(benchmark::State& state) {
    const int dictations = static_cast<int>(state.range(0));
    constexpr int APPENDS = 20;
    parlomo::testing::ScriptedCloud cloud("bench");
    CloudOptions options;
    options.transport = cloud.transport();
    auto engine = CloudBridge::create(true, options);

    std::mutex lock;
    std::vector<std::pair<long long, long long>> deltas;  // (stamp, arrival)
    std::vector<std::pair<long long, long long>> completed;
    engine->set_on_text([&](const std::string& piece) {
        const long long at = now_ns();
        std::lock_guard guard(lock);
        deltas.emplace_back(stamp_of(piece), at);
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
            completed.emplace_back(stamp_of(text), now_ns());
        }
    }
    engine->close();
    const auto sent = sent_times(cloud.server);
    std::lock_guard guard(lock);
    const auto delta_us = latencies(deltas, sent, &Sent::returned);
    const auto completed_us = latencies(completed, sent, &Sent::returned);
    const auto delta_call_us = latencies(deltas, sent, &Sent::began);
    const auto completed_call_us = latencies(completed, sent, &Sent::began);
    state.counters["dictations"] = static_cast<double>(completed_us.size());
    state.counters["deltas"] = static_cast<double>(delta_us.size());
    state.counters["delta_p50_us"] = percentile(delta_us, 0.50);
    state.counters["delta_p95_us"] = percentile(delta_us, 0.95);
    state.counters["completed_p50_us"] = percentile(completed_us, 0.50);
    state.counters["completed_p95_us"] = percentile(completed_us, 0.95);
    state.counters["delta_call_p50_us"] = percentile(delta_call_us, 0.50);
    state.counters["delta_call_p95_us"] = percentile(delta_call_us, 0.95);
    state.counters["completed_call_p50_us"] = percentile(completed_call_us, 0.50);
    state.counters["completed_call_p95_us"] = percentile(completed_call_us, 0.95);
}
BENCHMARK(CloudLatency)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
