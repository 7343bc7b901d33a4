// What the local engine adds to the bridge's pipes, beside a bare pipe to the same bridge:
//   - audio: from send_audio() being called to the AUDIO line read whole by the bridge, against
//     a bare write() of the ready line to the same bridge;
//   - end: from the bridge writing its last pieces and "SORELL END" to stop() returning the
//     text, against a bare read() of the same reply.
// The bridge (whisper_bench_bridge.c) stamps with CLOCK_MONOTONIC, the clock of steady_clock.
// Blocks go 2 ms apart so that each line crosses an idle pipe, as 100 ms blocks do.
// Built with the tests, run by scripts/bench or by hand:
//   tests/provision/whisper_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/process.h"
#include "provision/whisper_engine.h"
#include "support/temp_dir.h"

namespace {

using namespace parlomo;
using Clock = std::chrono::steady_clock;

constexpr int BLOCKS = 20;
const std::string BLOCK(3200, '\x11');

long long now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The bridge's final text "a<t>,<t>,... e<t>": the audio stamps and the end stamp.
struct Stamps {
    std::vector<long long> audio;
    long long end = 0;
};

Stamps parse(const std::string& text) {
    Stamps stamps;
    const size_t e = text.find(" e");
    std::string audio = text.substr(1, e - 1);
    size_t at = 0;
    while (at < audio.size()) {
        size_t comma = audio.find(',', at);
        if (comma == std::string::npos) comma = audio.size();
        stamps.audio.push_back(std::stoll(audio.substr(at, comma - at)));
        at = comma + 1;
    }
    stamps.end = std::stoll(text.substr(e + 2));
    return stamps;
}

// The same bridge over bare pipes: the floor.
class BarePipe {
public:
    BarePipe() {
        process::Options options;
        options.argv = {WHISPER_BENCH_BRIDGE};
        options.in = options.out = process::Stdio::Pipe;
        _child = process::Child::spawn(options);
        read_until("SORELL READY bench\n");
    }
    ~BarePipe() {
        write("QUIT\n");
        _child.wait();
    }

    void write(const std::string& line) { _child.write_stdin(line); }

    // Reads until `marker` has arrived; the text read, and the moment the last read returned.
    std::pair<std::string, long long> read_until(const std::string& marker) {
        std::string text;
        char buffer[65536];
        while (text.find(marker) == std::string::npos) {
            ssize_t n = ::read(_child.stdout_fd(), buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("bench bridge ended");
            text.append(buffer, static_cast<size_t>(n));
        }
        return {text, now_ns()};
    }

private:
    process::Child _child;
};

void WhisperLatency(benchmark::State& state) {
    const int dictations = static_cast<int>(state.range(0));
    parlomo::testing::TempDir dir("parlomo-whisper-bench");
    std::filesystem::create_directories(dir / "model");
    ::setenv("PARLOMO_WHISPER_RUNTIME", WHISPER_BENCH_BRIDGE, 1);
    ::setenv("PARLOMO_WHISPER_MODEL", (dir / "model").c_str(), 1);
    BridgeOptions options;
    options.log = [](const std::string&) {};
    WhisperProvisioning provisioning;
    provisioning.targets = [] { return std::vector<provision::PremiumTarget>{{"ctranslate2", "cpu", "CPU"}}; };
    provisioning.ensure = [](const std::filesystem::path&, const std::string&, const provision::StatusFn&) {};
    WhisperPlaces places;
    places.data_root = dir / "data";
    places.vocabulary_file = dir / "data" / "premium-vocabulary.txt";
    WhisperBridge engine(options, provisioning, places);
    engine.ensure_loaded();
    BarePipe bare;
    const std::string line = "AUDIO " + base64_encode(BLOCK) + "\n";

    std::vector<double> audio, audio_floor, end, end_floor;
    for (auto _ : state) {
        for (int d = 0; d < dictations; ++d) {
            std::vector<long long> sent;
            engine.start();
            for (int i = 0; i < BLOCKS; ++i) {
                sent.push_back(now_ns());
                engine.send_audio(BLOCK);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const std::string text = engine.stop();
            const long long returned = now_ns();
            Stamps stamps = parse(text);
            for (size_t i = 0; i < sent.size() && i < stamps.audio.size(); ++i) {
                audio.push_back(static_cast<double>(stamps.audio[i] - sent[i]) / 1000.0);
            }
            end.push_back(static_cast<double>(returned - stamps.end) / 1000.0);

            sent.clear();
            bare.write("START fr-FR\n");
            bare.read_until("SORELL STARTED\n");
            for (int i = 0; i < BLOCKS; ++i) {
                sent.push_back(now_ns());
                bare.write(line);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            bare.write("STOP\n");
            auto [reply, read_at] = bare.read_until("SORELL END\n");
            std::string pieces;
            size_t at = 0;
            while ((at = reply.find("SORELL TEXT ", at)) != std::string::npos) {
                const size_t eol = reply.find('\n', at);
                pieces += decode_base64_lenient(reply.substr(at + 12, eol - at - 12));
                at = eol;
            }
            stamps = parse(pieces);
            for (size_t i = 0; i < sent.size() && i < stamps.audio.size(); ++i) {
                audio_floor.push_back(static_cast<double>(stamps.audio[i] - sent[i]) / 1000.0);
            }
            end_floor.push_back(static_cast<double>(read_at - stamps.end) / 1000.0);
        }
    }
    engine.close();
    state.counters["audio_p50_us"] = percentile(audio, 0.5);
    state.counters["audio_p95_us"] = percentile(audio, 0.95);
    state.counters["audio_floor_p50_us"] = percentile(audio_floor, 0.5);
    state.counters["end_p50_us"] = percentile(end, 0.5);
    state.counters["end_p95_us"] = percentile(end, 0.95);
    state.counters["end_floor_p50_us"] = percentile(end_floor, 0.5);
    state.counters["audio_ratio"] = percentile(audio, 0.5) / std::max(0.001, percentile(audio_floor, 0.5));
    state.counters["end_ratio"] = percentile(end, 0.5) / std::max(0.001, percentile(end_floor, 0.5));
}

BENCHMARK(WhisperLatency)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
