// Dictations of the real "parlomo daemon" in a profile of its own, with stand-in programs
// on PATH and a generator as the recorder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "support/executable_profile.h"
#include "support/stand_in_programs.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;

// A Wayland session whose PATH holds the stand-in programs alone.
struct RecordingProfile : ExecutableProfile {
    StandInPrograms programs{dir / "desktop"};

    RecordingProfile() : ExecutableProfile("parlomo-rec-exe") {
        env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        env.push_back("XDG_SESSION_TYPE=wayland");
        env.push_back(programs.path_entry());
    }

    Json wait_idle() const {
        return wait_status([](const Json& status) { return status["recording"] == false; });
    }
};

TEST(RecordingExecutable, without_a_recorder_the_dictation_fails_with_the_install_message) {
    RecordingProfile p;
    p.programs.add("wtype");
    p.programs.add("xdotool");
    process::Child daemon = p.start_daemon();

    Json toggle = p.command("toggle");
    EXPECT_EQ(toggle.dump(), R"({"ok":true,"status":"starting","status_code":"starting"})");
    Json status = p.wait_idle();
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["status_detail"], "Installez PipeWire (pw-cat), PulseAudio (parec) ou ALSA (arecord).");
    EXPECT_NE(p.log_text().find(" dictation failed: Installez PipeWire (pw-cat), PulseAudio (parec) ou ALSA (arecord).\n"),
              std::string::npos);
    EXPECT_TRUE(p.programs.calls("wtype").empty());

    // The next toggle clears the detail and tries again.
    EXPECT_EQ(p.command("toggle")["status"], "starting");
    EXPECT_EQ(p.wait_idle()["status"], "error");
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(std::chrono::seconds(5)), 0);
}

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = read_file(entry.path() / "stat");
        } catch (const std::exception&) {
            continue;  // it ended meanwhile
        }
        // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
}

TEST(RecordingExecutable, the_recorder_of_a_failed_dictation_is_killed_and_reaped) {
    RecordingProfile p;
    p.env.push_back(std::string("PARLOMO_AUDIO_COMMAND=") + PARLOMO_PYTHON + " '" + PARLOMO_TEST_SOURCE_DIR +
                    "/fixtures/pcm_generator.py' --pace-ms 10");
    // A typing tool that must never run: the dictation fails before any text exists.
    p.programs.add("wtype");
    process::Child daemon = p.start_daemon();

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p.command("toggle")["status"], "starting");
        Json status = p.wait_idle();
        // No trusted cloud service answers in this profile, so the dictation fails once the
        // recorder runs.
        EXPECT_EQ(status["status"], "error");
        EXPECT_NE(status["status_detail"], "Installez PipeWire (pw-cat), PulseAudio (parec) ou ALSA (arecord).");
    }
    // No recorder is left running, nor a zombie of the still running service.
    EXPECT_EQ(children_of(daemon.pid()), std::vector<pid_t>{});
    EXPECT_TRUE(p.programs.calls("wtype").empty());
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace parlomo::testing
