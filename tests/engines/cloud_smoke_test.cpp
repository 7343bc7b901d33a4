// The cloud smoke test: a WAV file streamed twice through the cloud engine, in real time.
#include "engines/cloud_smoke.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cloud_test_support.h"
#include "core/process.h"
#include "core/sha256.h"
#include "support/executable_profile.h"
#include "support/fake_engine.h"
#include "support/temp_dir.h"

namespace parlomo::testing {
namespace {

// Encodes the low `bytes` bytes of `value`, lowest first (little-endian), and drops any higher
// bytes: le(16000, 4) gives 0x80 0x3E 0x00 0x00.
std::string le(uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A canonical PCM WAV file.
std::string wav(int channels, int bits, int rate, const std::string& frames) {
    // Bytes per frame over all channels, with each sample rounded up to whole bytes: 24-bit stereo
    // gives 2 × 3 = 6. The fmt body is the PCM tag 1, channels, rate, byte rate, block align and
    // bits, 16 bytes in all.
    const int block = channels * ((bits + 7) / 8);
    std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * block, 4) + le(block, 2) + le(bits, 2);
    // The RIFF size counts everything after its own field: "WAVE" (4), the fmt header (8) and body
    // (16), the data header (8) and the frames. For 3200 bytes of frames that is 3236.
    return "RIFF" + le(static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + frames.size()), 4) + "WAVE" + "fmt " +
           le(static_cast<uint32_t>(fmt.size()), 4) + fmt + "data" + le(static_cast<uint32_t>(frames.size()), 4) +
           frames;
}

// A fixed pattern, the low byte of i × 7, so the audio is not one constant value and every run
// streams the same bytes.
std::string speech_samples(size_t bytes) {
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i * 7);
    return out;
}

TEST(CloudSmoke, streams_the_file_twice_in_real_time_and_prints_timings_and_digests) {
    ScriptedCloud cloud("persistent");
    TempDir dir("parlomo-smoke");
    const std::string samples = speech_samples(33600);  // 1.05 s: ten chunks of 3200 bytes and one of 1600
    write_file(dir / "speech.wav", wav(1, 16, 16000, samples));
    // Counts the factory's calls: a single call means both passes run on one engine.
    int built = 0;
    std::ostringstream out;
    auto began = std::chrono::steady_clock::now();
    int status = cloud_smoke::run(
        (dir / "speech.wav").string(),
        [&]() -> std::shared_ptr<TranscriptionEngine> {
            ++built;
            return CloudBridge::create(true, fast(cloud));
        },
        out);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(built, 1);
    // Pacing 11 chunks of 100 ms per pass gives 2 × 1.1 s. The short last chunk counts as a whole
    // one here, so the bound is above the file's 1.05 s of audio.
    EXPECT_GE(took, 2200ms) << "each pass is paced to at least 1.1 s";

    const std::string line = out.str();
    // Checked as raw text before parsing, because parsing would accept other spacing, key order or
    // a second line, and the printed form must stay byte for byte.
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    EXPECT_TRUE(line.starts_with(R"({"cloudOnly": true, "sessions": [{"firstTextMs": )")) << line;
    Json result = Json::parse(line);
    ASSERT_EQ(result["sessions"].size(), 2u);
    for (int pass = 0; pass < 2; ++pass) {
        const Json& report = result["sessions"][pass];
        std::vector<std::string> keys;
        // The keys are collected as a list, so the comparison checks both which keys are printed
        // and their order.
        for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"firstTextMs", "finalizationMs", "textSha256"}));
        // The timing must come out as a floating-point number, not an integer.
        EXPECT_TRUE(report["firstTextMs"].is_number_float());
        EXPECT_GT(report["firstTextMs"].get<double>(), 0.0);
        // The first delta follows the first chunk, long before the pass ends (its audio lasts
        // 1.1 s); a loaded machine, sanitizers on, stretches the fixture's answer a little.
        EXPECT_LT(report["firstTextMs"].get<double>(), 2200.0);
        EXPECT_GE(report["finalizationMs"].get<double>(), 0.0);
        // The second pass runs on the connection that the first one kept.
        EXPECT_EQ(report["textSha256"], sha256_hex(transcript(pass + 1)));
    }

    // What the service received: per pass the session update, 11 chunks (the last one of 1600
    // bytes), the commit; in the language of the smoke test.
    EXPECT_NE(cloud.next_message().find(R"("language":"fr-FR","output_mode":"corrected")"), std::string::npos);
    for (int chunk = 0; chunk < 11; ++chunk) {
        Json append = Json::parse(cloud.next_message());
        EXPECT_EQ(append["type"], "input_audio_buffer.append");
        // Base64 of 3200 bytes is ceil(3200 / 3) × 4 = 4268 characters. The last chunk of 1600
        // bytes gives 534 × 4 = 2136.
        EXPECT_EQ(append["audio"].get<std::string>().size(), chunk < 10 ? 4268u : 2136u);
    }
    EXPECT_EQ(cloud.next_message(), R"({"type":"input_audio_buffer.commit"})");
    EXPECT_EQ(cloud.count("CONNECT", 100ms), 0);  // one connection, read before the messages
}

// The WAV format is checked before the factory is called, so a refused file builds no engine and
// prints nothing.
TEST(CloudSmoke, refuses_other_audio_before_any_engine_is_built) {
    TempDir dir("parlomo-smoke");
    struct Case {
        const char* name;
        std::string content;
        std::string failure;
    };
    const std::string format_error = "ValueError: Expected PCM16 mono 16000 Hz WAV";
    // Each of the first four cases changes exactly one field of the accepted format. The last
    // keeps 36 bytes: the 12-byte RIFF header, the 8-byte fmt header and its 16-byte body, so only
    // the data chunk is gone.
    const std::vector<Case> cases = {
        {"stereo", wav(2, 16, 16000, std::string(6400, '\0')), format_error},
        {"8-bit", wav(1, 8, 16000, std::string(3200, '\x80')), format_error},
        {"24-bit", wav(1, 24, 16000, std::string(4800, '\0')), format_error},
        {"44100 Hz", wav(1, 16, 44100, std::string(8820, '\0')), format_error},
        {"not a WAV file", "hello, world", "ValueError: file does not start with RIFF id"},
        {"no data chunk", wav(1, 16, 16000, "").substr(0, 36), "ValueError: WAV format chunk and/or data chunk missing"},
    };
    for (const Case& c : cases) {
        write_file(dir / "audio.wav", c.content);
        bool built = false;
        std::ostringstream out;
        EXPECT_EQ(failure_of([&] {
                      cloud_smoke::run((dir / "audio.wav").string(), [&]() -> std::shared_ptr<TranscriptionEngine> {
                          built = true;
                          return std::make_shared<FakeEngine>();
                      }, out);
                  }),
                  c.failure)
            << c.name;
        EXPECT_FALSE(built) << c.name;
        EXPECT_EQ(out.str(), "") << c.name;
    }
    // Only the 9-character "IOError: " prefix is checked.
    EXPECT_EQ(failure_of([&] { cloud_smoke::run((dir / "missing.wav").string()); }).substr(0, 9), "IOError: ");
}

TEST(CloudSmoke, a_pass_without_text_fails_prints_nothing_and_closes_the_engine) {
    TempDir dir("parlomo-smoke");
    write_file(dir / "speech.wav", wav(1, 16, 16000, speech_samples(3200)));
    // The engine returns text, but no piece ever reached on_text; then one whose stop returns
    // nothing although a piece came.
    for (bool streamed : {false, true}) {
        auto engine = std::make_shared<FakeEngine>();
        // Each case sets up one of the two ways a pass can end without text. When nothing is
        // streamed, stop returns text that never reached on_text. When a piece is streamed, stop
        // returns nothing.
        engine->set_final_text(streamed ? "" : "du texte");
        if (streamed) engine->fail("send_audio", [e = engine.get()] { e->on_text()("du texte"); });
        std::ostringstream out;
        EXPECT_EQ(failure_of([&] { cloud_smoke::run((dir / "speech.wav").string(), [&] { return engine; }, out); }),
                  "RuntimeError: Cloud returned no text");
        EXPECT_EQ(out.str(), "");
        // A failing pass still ends with exactly one close, after exactly one start.
        EXPECT_EQ(engine->count("start"), 1u);
        EXPECT_EQ(engine->count("close"), 1u);
    }
}

TEST(CloudSmoke, a_failure_in_the_second_pass_prints_nothing) {
    TempDir dir("parlomo-smoke");
    write_file(dir / "speech.wav", wav(1, 16, 16000, speech_samples(3200)));
    auto engine = std::make_shared<FakeEngine>();
    engine->set_final_text("du texte");
    engine->fail("send_audio", [e = engine.get()] {
        e->on_text()("du texte");
        // The hook throws only while the engine's second start is in progress. The first pass
        // therefore streams, stops and completes normally.
        if (e->count("start") == 2) throw ConnectionError("Connexion WebSocket fermée.");
    });
    std::ostringstream out;
    EXPECT_EQ(failure_of([&] { cloud_smoke::run((dir / "speech.wav").string(), [&] { return engine; }, out); }),
              "ConnectionError: Connexion WebSocket fermée.");
    EXPECT_EQ(out.str(), "");
    // A single stop shows that the second pass failed before reaching its own stop, and the engine
    // was still closed once.
    EXPECT_EQ(engine->count("stop"), 1u);
    EXPECT_EQ(engine->count("close"), 1u);
}

TEST(CloudSmoke, the_command_line_reports_a_refused_file_and_exits_with_status_1) {
    ExecutableProfile p("parlomo-smoke");
    p.env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
    write_file(p.dir / "stereo.wav", wav(2, 16, 16000, std::string(6400, '\0')));
    auto result = p.parlomo({"--cloud-smoke", (p.dir / "stereo.wav").string()});
    // The command line reports the refusal on stderr behind a "Parlomo: " prefix and without the
    // exception's type, prints nothing on stdout, and exits with status 1.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Parlomo: Expected PCM16 mono 16000 Hz WAV\n");
}

}  // namespace
}  // namespace parlomo::testing
