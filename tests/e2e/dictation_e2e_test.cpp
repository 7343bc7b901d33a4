// Dictation end to end: the real `parlomo daemon` records a speech recording made with
// espeak-ng, streams it to a scripted cloud service on the build's own cloud port over wss://,
// types the text piece by piece while the audio streams, keeps the history, and is ready
// again. Once with a typing command that collects the pieces, once under Xvfb with the real
// xdotool typing into an xterm. And the cloud smoke test through the executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "core/json.h"
#include "core/process.h"
#include "core/sha256.h"
#include "history/linux_history.h"
#include "support/executable_profile.h"
#include "support/fake_service.h"
#include "support/scripted_cloud.h"
#include "support/system_programs.h"
#include "support/virtual_display.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string transcript(int n) {
    return "Bonjour à tous. ceci est la dictée numéro " + std::to_string(n) + ".";
}

// Runs a speech tool to its end in a profile of its own under `dir`; its exit status. Even
// when it only writes a file, espeak-ng connects to a sound server (and makes
// $XDG_RUNTIME_DIR/pulse for it): the tool gets an environment of its own, never the caller's,
// whose sound server address leads nowhere.
int run_speech_tool(const TempDir& dir, std::vector<std::string> argv, std::chrono::seconds limit = 30s) {
    const fs::path home = dir / "speech-tools";
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    process::Options options;
    options.argv = std::move(argv);
    options.env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "LANG=C.UTF-8", "HOME=" + home.string(),
                   "XDG_RUNTIME_DIR=" + (home / "run").string(),
                   "PULSE_SERVER=unix:" + (home / "no-sound-server").string()};
    options.in = process::Stdio::Null;
    options.out = options.err = process::Stdio::Pipe;
    return process::run(options, {}, limit).status;
}

// Speech from espeak-ng, resampled to 16 kHz mono signed 16-bit by sox.
fs::path make_speech(const TempDir& dir) {
    const fs::path spoken = dir / "spoken.wav";
    const fs::path speech = dir / "speech.wav";
    EXPECT_EQ(run_speech_tool(dir, {"espeak-ng", "-v", "fr", "-w", spoken.string(),
                                    "Bonjour à tous, ceci est la dictée numéro un."}),
              0);
    EXPECT_EQ(run_speech_tool(dir, {"sox", spoken.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                                    "signed-integer", speech.string()}),
              0);
    return speech;
}

// A user profile in a scratch directory, and the service run in it.
struct Profile : ExecutableProfile {
    fs::path speech = make_speech(dir);

    explicit Profile(const ScriptedCloud& cloud) : ExecutableProfile("parlomo-e2e") {
        // A short silence ends each dictation soon after the speech.
        write_settings(R"({"silence_timeout_ms": 800})");
        env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        env.push_back("SSL_CERT_FILE=" + cloud.ca_file());
        // The speech, then silence, at twice the speed of speaking.
        env.push_back(std::string("PARLOMO_AUDIO_COMMAND=") + PARLOMO_PYTHON + " '" + fixture_path("pcm_generator.py") +
                      "' --wav '" + speech.string() + "' --pace-ms 50");
    }

    Json wait_ready() const {
        return wait_status([](const Json& status) {
            return status["recording"] == false && status["status"] != "starting";
        }, 20s);
    }

    std::vector<history::HistoryRow> history() const {
        return history::HistoryStore((dir / "data/parlomo/history.sqlite3").string()).recent();
    }
};

// Lines the cloud printed so far, after waiting `span` for more.
std::vector<std::string> lines(ScriptedCloud& cloud, std::chrono::milliseconds span = 0ms) {
    std::vector<std::string> out;
    while (auto line = cloud.server.read_line(span)) out.push_back(*line);
    return out;
}

bool holds(const std::vector<std::string>& seen, const std::string& part) {
    for (const auto& line : seen) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

const std::string COMMIT = R"(input_audio_buffer.commit)";

TEST(DictationEndToEnd, pieces_typed_while_streaming_make_the_transcript_kept_in_the_history) {
    ScriptedCloud cloud("persistent", cloud_port());
    Profile p(cloud);
    const fs::path typed = p.dir / "typed";
    write_file(p.dir / "type.sh", "#!/bin/sh\nprintf '%s\\036' \"$1\" >> '" + typed.string() + "'\n");
    fs::permissions(p.dir / "type.sh", fs::perms::owner_all);
    p.env.push_back("SORELL_TEXT_COMMAND=" + (p.dir / "type.sh").string());
    p.env.push_back("PATH=" + system_programs(p.dir / "system").string());
    p.write_settings(R"({"silence_timeout_ms": 800, "keep_audio": true})");

    process::Child daemon = p.start_daemon();
    // The engine preparation has opened the connection ahead of the first dictation.
    cloud.server.expect_json("CONNECT", 10s);

    for (int n = 1; n <= 2; ++n) {
        fs::remove(typed);
        lines(cloud);  // what came before this dictation
        EXPECT_EQ(p.command("toggle")["status"], "starting");
        // The first pieces are typed while the audio still streams: the commit has not come.
        std::vector<std::string> seen;
        ASSERT_TRUE(eventually([&] {
            auto more = lines(cloud);
            seen.insert(seen.end(), more.begin(), more.end());
            return fs::exists(typed) && read_file(typed) == "Bonjour\036 à tous\036.\036";
        })) << (fs::exists(typed) ? read_file(typed) : "nothing typed");
        EXPECT_FALSE(holds(seen, COMMIT)) << "typed only after the audio ended";

        Json status = p.wait_ready();
        EXPECT_EQ(status["status"], "ready") << status.dump();
        EXPECT_EQ(status["status_detail"], "");
        EXPECT_EQ(read_file(typed), "Bonjour\036 à tous\036.\036 ceci est\036 la dictée\036 numéro " +
                                        std::to_string(n) + ".\036");
        auto rows = p.history();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n));
        EXPECT_EQ(rows.front().text, transcript(n));
        EXPECT_EQ(rows.front().language, "fr-FR");
        // The dictation's audio is kept as a private WAV in the managed folder.
        const fs::path wav = rows.front().audio_path;
        EXPECT_EQ(wav.parent_path(), p.dir / "data/parlomo/history-audio");
        ASSERT_TRUE(fs::is_regular_file(wav)) << wav;
        EXPECT_GT(fs::file_size(wav), 44u);
        EXPECT_EQ(fs::status(wav).permissions() & fs::perms::all, fs::perms(0600));
    }
    // Both dictations ran on the connection opened at start.
    EXPECT_FALSE(holds(lines(cloud, 100ms), "CONNECT "));
    EXPECT_NE(p.log_text().find("dictation complete chars=44 insertion=stream\n"), std::string::npos) << p.log_text();

    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
    EXPECT_TRUE(holds(lines(cloud, 2s), "CLOSED "));
}

TEST(DictationEndToEnd, xdotool_types_the_pieces_into_a_real_x_window) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ScriptedCloud cloud("persistent", cloud_port());
    Profile p(cloud);
    VirtualDisplay display;
    // In English: the virtual keyboard has no accented keys, and xdotool types a character
    // missing from the layout through a keycode that it remaps for a moment, which at the
    // service's 1 ms between keystrokes the terminal often has not taken in yet.
    p.write_settings(R"({"silence_timeout_ms": 800, "dictation_language": "en-US"})");

    // The real xdotool, which the service types with and the test focuses the terminal with.
    const std::string path = "PATH=" + system_programs(p.dir / "system", {"xdotool"}).string();
    // A terminal that writes what is typed into it to a file, as it comes.
    const fs::path arrived = p.dir / "arrived";
    process::Options term;
    term.argv = {"xterm", "-u8", "-geometry", "160x50+0+0", "-e", "/bin/sh", "-c",
                 "stty -icanon -echo; exec cat > '" + arrived.string() + "'"};
    term.env = {"DISPLAY=" + display.name, "LANG=C.UTF-8", path, "HOME=" + p.dir.path().string()};
    term.in = process::Stdio::Null;
    term.out = term.err = process::Stdio::Null;
    process::Child xterm = process::Child::spawn(term);
    process::Options focus;
    focus.argv = {"xdotool", "search", "--sync", "--class", "xterm", "windowfocus", "--sync"};
    focus.env = term.env;
    focus.in = process::Stdio::Null;
    focus.out = focus.err = process::Stdio::Pipe;
    ASSERT_EQ(process::run(focus, {}, 20s).status, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(arrived); }));

    p.env.push_back("DISPLAY=" + display.name);
    p.env.push_back("XDG_SESSION_TYPE=x11");
    p.env.push_back(path);
    process::Child daemon = p.start_daemon();
    EXPECT_EQ(p.command("toggle")["status"], "starting");
    Json status = p.wait_ready();
    EXPECT_EQ(status["status"], "ready") << status.dump();
    const std::string english = "Hello everyone. this is dictation number 1.";
    EXPECT_TRUE(eventually([&] { return read_file(arrived) == english; })) << "arrived: " << read_file(arrived);
    EXPECT_EQ(p.history().at(0).text, english);
    EXPECT_NE(p.log_text().find("insertion=stream"), std::string::npos);

    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

// The speech is made without reaching the caller's sound server, whether the caller names it
// (PULSE_SERVER) or it listens in the caller's runtime directory, and the caller's runtime
// directory is left as it was: the tests touch no developer's session even when run outside
// a test session.
TEST(SpeechTools, reach_no_sound_server_of_the_caller) {
    TempDir caller("parlomo-caller");
    const fs::path runtime = caller / "run";
    fs::create_directories(runtime / "pulse");
    fs::permissions(runtime, fs::perms::owner_all);
    // Sound servers of the caller's, which hang up on whoever connects and count them.
    FakeService in_runtime(runtime / "pulse/native", FakeService::Mode::CloseWithoutAnswer);
    FakeService named(caller / "pulse-server", FakeService::Mode::CloseWithoutAnswer);
    const fs::path empty_runtime = caller / "empty-run";
    fs::create_directories(empty_runtime);
    fs::permissions(empty_runtime, fs::perms::owner_all);

    struct Row {
        const char* name;
        fs::path runtime;
        std::optional<std::string> pulse_server;
    };
    const Row rows[] = {
        {"a sound server in the caller's runtime directory", runtime, std::nullopt},
        {"a sound server the caller names", empty_runtime, "unix:" + (caller / "pulse-server").string()},
        {"a runtime directory of the caller's without a sound server", empty_runtime, std::nullopt},
    };
    std::map<std::string, std::optional<std::string>> before;
    for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_SERVER"}) {
        const char* value = std::getenv(name);
        before[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::setenv("XDG_RUNTIME_DIR", row.runtime.c_str(), 1);
        if (row.pulse_server) ::setenv("PULSE_SERVER", row.pulse_server->c_str(), 1);
        else ::unsetenv("PULSE_SERVER");
        TempDir dir("parlomo-speech");
        const fs::path speech = make_speech(dir);
        ASSERT_TRUE(fs::is_regular_file(speech));
        EXPECT_GT(fs::file_size(speech), 44u);
        EXPECT_EQ(in_runtime.requests().size(), 0u);
        EXPECT_EQ(named.requests().size(), 0u);
        EXPECT_TRUE(fs::is_empty(empty_runtime));
    }
    for (const auto& [name, value] : before) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

TEST(CloudSmokeEndToEnd, the_executable_streams_a_speech_file_twice_and_prints_one_line) {
    ScriptedCloud cloud("persistent", cloud_port());
    Profile p(cloud);
    auto result = p.parlomo({"--cloud-smoke", p.speech.string()}, 60s);
    EXPECT_EQ(result.status, 0) << result.err;
    Json line = Json::parse(result.out);
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
    EXPECT_EQ(line["cloudOnly"], true);
    ASSERT_EQ(line["sessions"].size(), 2u);
    EXPECT_EQ(line["sessions"][0]["textSha256"], sha256_hex(transcript(1)));
    EXPECT_EQ(line["sessions"][1]["textSha256"], sha256_hex(transcript(2)));
    // Paced in real time: the recording lasts about 2.5 s.
    EXPECT_GT(line["sessions"][1]["firstTextMs"].get<double>(), 0.0);
}

}  // namespace
}  // namespace parlomo::testing
