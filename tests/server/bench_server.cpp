// What the integrated-server supervisor adds to the child's own times, each beside its floor
// measured in the same run:
//   - ready: from the moment the fake server's health endpoint starts answering "ready" to
//     `ensure_started` returning with state "ready", with the product's 0.2 s poll interval;
//     floor: one health request made by the curl program;
//   - stop (obeying): `_stop_process` of a child that ends when its input closes, with the
//     product's waits (bound: 3 s); floor: closing the input of a bare `cat` until it is reaped;
//   - stop (SIGKILL): `_stop_process` of a child that ignores its closed input and SIGTERM
//     (bound: 3 s + 2 s before SIGKILL, 1 s after).
// The fake server stamps its events with CLOCK_MONOTONIC, the clock of steady_clock. Built
// with the tests, run by hand or by scripts/bench:
//   tests/server/server_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/process.h"
#include "server/integrated_server.h"
#include "support/fake_parlomo_server.h"

namespace {

using namespace std::chrono_literals;
using parlomo::IntegratedServerOptions;
using parlomo::IntegratedServerProcess;
using parlomo::Json;
using parlomo::PremiumTarget;
using parlomo::testing::FakeParlomoServer;
using parlomo::testing::LogLines;
using Clock = std::chrono::steady_clock;

double seconds_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

IntegratedServerOptions product_options(const FakeParlomoServer& fake, const std::shared_ptr<LogLines>& log) {
    IntegratedServerOptions options;  // the product's poll interval, time-outs and stop waits
    options.data_root = fake.data;
    options.log = [log](const std::string& line) { log->write(line); };
    options.provisioning.premium_targets = [] { return std::vector<PremiumTarget>{{"ctranslate2", "cpu", "CPU"}}; };
    options.provisioning.ensure_premium = [](const auto&, const auto&, const auto&) {};
    options.host_probes.env = parlomo::fixed_environment({{"PARLOMO_SERVER_HOST", "192.168.1.20"}});
    return options;
}

// One health request by the curl program against a fake that answers ready, in ms.
double curl_request_ms(const FakeParlomoServer& fake) {
    parlomo::process::Options curl;
    curl.argv = {"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "http://127.0.0.1:" + std::to_string(fake.port) + "/health"};
    curl.in = curl.out = curl.err = parlomo::process::Stdio::Null;
    const auto began = Clock::now();
    parlomo::process::run(curl, {}, 10s);
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

void ReadyOverhead(benchmark::State& state) {
    constexpr double LOADING_SECONDS = 0.5;
    std::vector<double> overhead;
    std::vector<double> floor;
    for (auto _ : state) {
        FakeParlomoServer fake(Json{{"answers",
                                     {Json{{"json", {{"status", "loading"}, {"model_loaded", false}}}, {"until", LOADING_SECONDS}},
                                      Json{{"json", {{"status", "ok"}, {"model_loaded", true}}}}}}});
        auto log = std::make_shared<LogLines>();
        IntegratedServerProcess server(fake.port, nullptr, product_options(fake, log));
        server.configure(true, fake.port);
        server.ensure_started();
        const double ready_state = seconds_now();
        const double ready_from = fake.events("listening").at(0)["time_listening"].get<double>() + LOADING_SECONDS;
        overhead.push_back((ready_state - ready_from) * 1000.0);
        floor.push_back(curl_request_ms(fake));
        server.stop();
    }
    state.counters["overhead_ms"] = median(overhead);
    state.counters["max_overhead_ms"] = *std::max_element(overhead.begin(), overhead.end());
    state.counters["poll_interval_ms"] = 200;
    state.counters["curl_ms"] = median(floor);
    state.counters["ratio_to_curl"] = median(overhead) / median(floor);
}
BENCHMARK(ReadyOverhead)->Iterations(10)->Unit(benchmark::kMillisecond);

void stop_time(benchmark::State& state, bool obeys) {
    std::vector<double> stop;
    std::vector<double> floor;
    for (auto _ : state) {
        Json scenario{{"answers", {Json{{"json", {{"status", "ok"}, {"model_loaded", true}}}}}}};
        if (!obeys) {
            scenario["on_stdin_close"] = "ignore";
            scenario["on_term"] = "ignore";
        }
        FakeParlomoServer fake(scenario);
        auto log = std::make_shared<LogLines>();
        IntegratedServerProcess server(fake.port, nullptr, product_options(fake, log));
        server.configure(true, fake.port);
        server.ensure_started();
        const auto began = Clock::now();
        server.stop();
        stop.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());

        parlomo::process::Options cat;
        cat.argv = {"cat"};
        cat.in = parlomo::process::Stdio::Pipe;
        cat.out = cat.err = parlomo::process::Stdio::Null;
        auto child = parlomo::process::Child::spawn(cat);
        const auto closed = Clock::now();
        child.close_stdin();
        child.wait();
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - closed).count());
    }
    state.counters["stop_ms"] = median(stop);
    state.counters["bound_ms"] = obeys ? 3000 : 6000;
    state.counters["bare_cat_ms"] = median(floor);
    state.counters["ratio_to_bare"] = median(stop) / median(floor);
}
void StopObeyingChild(benchmark::State& state) { stop_time(state, true); }
void StopChildNeedingSigkill(benchmark::State& state) { stop_time(state, false); }
BENCHMARK(StopObeyingChild)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(StopChildNeedingSigkill)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
