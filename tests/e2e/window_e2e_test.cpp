// The desktop window end to end, under Xvfb (no window manager, no system tray): the real
// `parlomo gui` in front of the real `parlomo daemon`, whose recorder is a stand-in and whose
// cloud is the scripted one on the build's cloud port. The test clicks the dictate button
// where the window shows it, watches the service through its socket, looks at the windows
// through the X server, and keeps a screenshot of the dashboard in French and in English in
// the build tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QImage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/json.h"
#include "core/process.h"
#include "core/translator.h"
#include "history/linux_history.h"
#include "support/executable_profile.h"
#include "support/scripted_cloud.h"
#include "support/stand_in_programs.h"
#include "support/system_programs.h"
#include "support/virtual_display.h"
#include "support/watched_program.h"
#include "support/x_connection.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct WindowProfile : ExecutableProfile {
    VirtualDisplay display;
    StandInPrograms programs{dir / "programs"};
    fs::path fail_switch = dir / "recorder-fails";

    explicit WindowProfile(const ScriptedCloud& cloud) : ExecutableProfile("parlomo-window-e2e") {
        env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        env.push_back("SSL_CERT_FILE=" + cloud.ca_file());
        env.push_back("DISPLAY=" + display.name);
        env.push_back("XDG_SESSION_TYPE=x11");
        // A user unit that cannot be started: the program starts itself with "daemon".
        programs.add("systemctl", 1);
        env.push_back("PATH=" + programs.bin().string() + ":" + system_programs(dir / "system").string());
        // The text goes to a file, never into the window under test.
        programs.add("type-text");
        env.push_back("SORELL_TEXT_COMMAND=" + (programs.bin() / "type-text").string());
        // A microphone that hears silence in real time, until told to fail at once.
        const fs::path recorder = dir / "recorder.sh";
        write_file(recorder, "#!/bin/sh\n[ -e '" + fail_switch.string() + "' ] && exit 3\nexec " + PARLOMO_PYTHON + " '" +
                                 fixture_path("pcm_generator.py") + "' --pace-ms 100\n");
        fs::permissions(recorder, fs::perms(0755));
        env.push_back("PARLOMO_AUDIO_COMMAND=" + recorder.string());
    }

    WatchedProgram start_gui(const std::vector<std::string>& arguments = {"gui"}) const {
        auto options = this->options(arguments);
        options.out = process::Stdio::Null;
        return WatchedProgram(options, log);
    }

    // The ids of the visible top-level windows titled `title`, once there are at least `count`
    // of them or `limit` has passed.
    std::vector<std::string> windows(const std::string& title, size_t count = 1,
                                     std::chrono::milliseconds limit = 0ms) const {
        process::Options options;
        options.argv = {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"};
        options.env = {"DISPLAY=" + display.name};
        options.in = process::Stdio::Null;
        options.out = process::Stdio::Pipe;
        options.err = process::Stdio::Null;
        std::vector<std::string> ids;
        eventually([&] {
            std::istringstream lines(process::run(options, {}, 10s).out);
            ids.clear();
            for (std::string id; lines >> id;) ids.push_back(id);
            return ids.size() >= count;
        }, limit);
        return ids;
    }

    // A click of the first mouse button at (x, y) of the window.
    void click(const std::string& window, int x, int y) const {
        process::Options options;
        options.argv = {"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"};
        options.env = {"DISPLAY=" + display.name};
        options.in = process::Stdio::Null;
        options.out = options.err = process::Stdio::Null;
        ASSERT_EQ(process::run(options, {}, 10s).status, 0);
    }

    // The pointer off the window, so that no button shows its hover look.
    void park_pointer() const {
        process::Options options;
        options.argv = {"xdotool", "mousemove", "1000", "740"};
        options.env = {"DISPLAY=" + display.name};
        options.in = process::Stdio::Null;
        options.out = options.err = process::Stdio::Null;
        ASSERT_EQ(process::run(options, {}, 10s).status, 0);
    }

    Json wait_code(const std::string& code) const {
        return wait_status([&](const Json& status) { return status.value("status_code", "") == code; }, 20s);
    }
};

// Where the dictate button sits in the 820 x 610 window: centred, below the header.
constexpr int DICTATE_X = 410, DICTATE_Y = 175;

TEST(WindowEndToEnd, the_dashboard_drives_the_real_service_in_french_and_in_english) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ScriptedCloud cloud("persistent", cloud_port());
    WindowProfile p(cloud);
    XConnection x(p.display.name);
    process::Child daemon = p.start_daemon();

    for (const std::string language : {"fr", "en"}) {
        SCOPED_TRACE(language);
        p.write_settings(R"({"ui_language": ")" + language + R"(", "silence_timeout_ms": 800})");
        WatchedProgram gui = p.start_gui();
        auto ids = p.windows("Parlomo", 1, 20s);
        ASSERT_EQ(ids.size(), 1u) << "one top-level window titled Parlomo";
        const std::string window = ids[0];
        std::this_thread::sleep_for(500ms);  // the first paint and polls

        // The dictate button reaches the service.
        p.click(window, DICTATE_X, DICTATE_Y);
        EXPECT_EQ(p.wait_code("dictating").value("status_code", ""), "dictating");
        EXPECT_EQ(p.command("status")["status"], "dictating");
        p.park_pointer();
        std::this_thread::sleep_for(1500ms);  // the dashboard follows: stop button, status, timer
        save_screenshot(x.grab(window_id(window)), "dashboard-" + language + ".png");
        // And it stops the dictation again.
        p.click(window, DICTATE_X, DICTATE_Y);
        EXPECT_EQ(p.wait_code("ready").value("status_code", ""), "ready");

        if (language == "fr") {
            // A failed dictation: one warning box, however many polls repeat the error.
            write_file(p.fail_switch, "");
            p.click(window, DICTATE_X, DICTATE_Y);
            Json failed = p.wait_code("error");
            EXPECT_NE(failed.value("status_detail", ""), "");
            ASSERT_EQ(p.windows("Parlomo", 2, 10s).size(), 2u);
            std::this_thread::sleep_for(1500ms);
            auto now = p.windows("Parlomo");
            ASSERT_EQ(now.size(), 2u) << "exactly one box";
            for (const auto& id : now) {
                if (id != window) x.request_close(window_id(id));
            }
            ASSERT_TRUE(eventually([&] { return p.windows("Parlomo").size() == 1; }));
            // The error lasts until the next toggle, which dictates again.
            fs::remove(p.fail_switch);
            p.click(window, DICTATE_X, DICTATE_Y);
            EXPECT_EQ(p.wait_code("dictating").value("status_code", ""), "dictating");
            p.click(window, DICTATE_X, DICTATE_Y);
            EXPECT_EQ(p.wait_code("ready").value("status_code", ""), "ready");
        }

        // Without a tray, closing the window ends the program; the service goes on.
        x.request_close(window_id(window));
        EXPECT_EQ(gui.wait_for(10s), 0);
        EXPECT_EQ(p.command("status")["ok"], true);
    }
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

// Where the preferences page's controls sit in the 820 x 610 window, the page scrolled to
// the top: the settings button at the header's right end, the dictation-language combo (the
// second card the page shows), and Save at the right end of the actions row.
constexpr int SETTINGS_X = 788, SETTINGS_Y = 40;
constexpr int DICTATION_X = 400, DICTATION_Y = 265;
constexpr int SAVE_X = 712, SAVE_Y = 557;

// A key press sent to the window that has the focus.
void press(const WindowProfile& p, const std::string& key) {
    process::Options options;
    options.argv = {"xdotool", "key", key};
    options.env = {"DISPLAY=" + p.display.name};
    options.in = process::Stdio::Null;
    options.out = options.err = process::Stdio::Null;
    ASSERT_EQ(process::run(options, {}, 10s).status, 0);
}

TEST(WindowEndToEnd, the_preferences_page_saves_the_settings_and_the_service_takes_them) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ScriptedCloud cloud("persistent", cloud_port());
    WindowProfile p(cloud);
    XConnection x(p.display.name);
    p.write_settings(R"({"ui_language": "en", "dictation_language": "fr-FR", "history_enabled": false})");
    process::Child daemon = p.start_daemon();
    EXPECT_EQ(p.command("status")["language"], "fr-FR");

    WatchedProgram gui = p.start_gui();
    auto ids = p.windows("Parlomo", 1, 20s);
    ASSERT_EQ(ids.size(), 1u);
    const std::string window = ids[0];
    std::this_thread::sleep_for(500ms);

    p.click(window, SETTINGS_X, SETTINGS_Y);
    p.park_pointer();
    std::this_thread::sleep_for(700ms);
    save_screenshot(x.grab(window_id(window)), "preferences-en.png");

    // The dictation language's list, its last entry chosen with the keyboard, then Save.
    p.click(window, DICTATION_X, DICTATION_Y);
    std::this_thread::sleep_for(500ms);
    press(p, "End");
    press(p, "Return");
    std::this_thread::sleep_for(300ms);
    p.click(window, SAVE_X, SAVE_Y);

    ASSERT_TRUE(eventually([&] { return read_file(p.settings).find("ro-RO") != std::string::npos; }, 10s))
        << read_file(p.settings);
    Json saved = parse_json(read_file(p.settings));
    EXPECT_EQ(saved.size(), 14u);
    EXPECT_EQ(saved["dictation_language"], "ro-RO");
    EXPECT_EQ(saved["history_enabled"], false) << "a key the page does not show passes through";
    EXPECT_EQ(saved["ui_language"], "en");
    EXPECT_EQ(std::filesystem::status(p.settings).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The service was told to reload: its status names the new language.
    EXPECT_EQ(p.wait_status([](const Json& s) { return s.value("language", "") == "ro-RO"; }, 10s)["language"],
              "ro-RO");
    EXPECT_EQ(p.command("status")["language"], "ro-RO");
    p.park_pointer();
    std::this_thread::sleep_for(500ms);
    save_screenshot(x.grab(window_id(window)), "preferences-saved-dashboard-en.png");

    x.request_close(window_id(window));
    EXPECT_EQ(gui.wait_for(10s), 0);
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

// Where the history window is reached and exported from: the ▤ button left of ⚙ in the
// header, and Export all in the button row of the 760 x 470 history window.
constexpr int HISTORY_X = 741, HISTORY_Y = 35;
constexpr int EXPORT_ALL_X = 461, EXPORT_ALL_Y = 440;

// The visible windows titled `title` other than `others`, once there is one or `limit` has
// passed.
std::vector<std::string> new_windows(const WindowProfile& p, const std::string& title,
                                     const std::vector<std::string>& others, std::chrono::milliseconds limit) {
    std::vector<std::string> found;
    eventually([&] {
        found.clear();
        for (const auto& id : p.windows(title)) {
            if (std::find(others.begin(), others.end(), id) == others.end()) found.push_back(id);
        }
        return !found.empty();
    }, limit);
    return found;
}

// Keys typed into the window under the pointer (the X server's focus without a window manager).
void type_into(const WindowProfile& p, const std::string& window, const std::string& keys, bool press_key) {
    p.click(window, 5, 5);  // the frame's edge: nothing there takes the click
    process::Options options;
    options.argv = {"xdotool", press_key ? "key" : "type", "--delay", "20", keys};
    options.env = {"DISPLAY=" + p.display.name};
    options.in = process::Stdio::Null;
    options.out = options.err = process::Stdio::Null;
    ASSERT_EQ(process::run(options, {}, 10s).status, 0);
}

TEST(WindowEndToEnd, an_export_asks_before_it_replaces_the_file_that_it_writes) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ScriptedCloud cloud("persistent", cloud_port());
    WindowProfile p(cloud);
    XConnection x(p.display.name);
    p.write_settings(R"({"ui_language": "en"})");
    process::Child daemon = p.start_daemon();
    // In the home directory, where the file chooser starts.
    const fs::path notes = p.dir / "notes.txt";
    write_file(notes, "ancien contenu\n");
    const Translator english("en");
    const std::string export_title = english.text("history.export.dialog-title");

    WatchedProgram gui = p.start_gui();
    auto ids = p.windows("Parlomo", 1, 20s);
    ASSERT_EQ(ids.size(), 1u);
    std::this_thread::sleep_for(500ms);
    const std::string history_title = english.text("history.window.title");
    // An empty history first: every button but Close looks disabled.
    p.click(ids[0], HISTORY_X, HISTORY_Y);
    auto history = p.windows(history_title, 1, 10s);
    ASSERT_EQ(history.size(), 1u);
    p.park_pointer();
    std::this_thread::sleep_for(500ms);
    save_screenshot(x.grab(window_id(history[0])), "history-empty-en.png");
    x.request_close(window_id(history[0]));
    ASSERT_TRUE(eventually([&] { return p.windows(history_title).empty(); }));

    const history::HistoryStore store((p.dir / "data/parlomo/history.sqlite3").string());
    store.add("Penser à envoyer le rapport trimestriel avant vendredi.", "fr-FR", 3100);
    store.add("Bonjour, ceci est une dictée.", "fr-FR", 2000);
    p.click(ids[0], HISTORY_X, HISTORY_Y);
    history = p.windows(history_title, 1, 10s);
    ASSERT_EQ(history.size(), 1u);
    p.park_pointer();
    std::this_thread::sleep_for(500ms);
    save_screenshot(x.grab(window_id(history[0])), "history-en.png");

    // Export all, with "notes" typed over the proposed name: the export adds ".txt", and
    // notes.txt exists. The file chooser asked nothing about "notes"; the question about
    // notes.txt follows it.
    auto export_as_notes = [&]() -> std::string {
        p.click(history[0], EXPORT_ALL_X, EXPORT_ALL_Y);
        auto chooser = p.windows(export_title, 1, 10s);
        if (chooser.size() != 1u) return "";
        std::this_thread::sleep_for(500ms);
        type_into(p, chooser[0], "ctrl+a", true);
        type_into(p, chooser[0], "notes", false);
        type_into(p, chooser[0], "Return", true);
        auto question = new_windows(p, export_title, chooser, 10s);
        return question.size() == 1u ? question[0] : "";
    };

    std::string question = export_as_notes();
    ASSERT_FALSE(question.empty()) << "a box after the file chooser";
    std::this_thread::sleep_for(300ms);
    save_screenshot(x.grab(window_id(question)), "export-replace-question-en.png");
    EXPECT_EQ(read_file(notes), "ancien contenu\n") << "nothing written before the answer";
    type_into(p, question, "n", true);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(read_file(notes), "ancien contenu\n") << "No keeps the file";
    EXPECT_TRUE(p.windows(export_title).empty()) << "and nothing more is shown";

    question = export_as_notes();
    ASSERT_FALSE(question.empty());
    std::this_thread::sleep_for(300ms);
    type_into(p, question, "y", true);
    ASSERT_TRUE(eventually([&] { return read_file(notes).find("Bonjour, ceci est une dictée.") != std::string::npos; }))
        << read_file(notes);
    auto success = new_windows(p, export_title, {question}, 10s);
    ASSERT_EQ(success.size(), 1u) << "the success box";
    type_into(p, success[0], "Return", true);
    EXPECT_FALSE(fs::exists(p.dir / "notes")) << "nothing under the name as typed";

    ASSERT_TRUE(eventually([&] { return p.windows(export_title).empty(); }));
    x.request_close(window_id(history[0]));
    ASSERT_TRUE(eventually([&] { return p.windows(history_title).empty(); }));
    x.request_close(window_id(ids[0]));
    EXPECT_EQ(gui.wait_for(10s), 0);
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

TEST(WindowEndToEnd, the_dictate_button_starts_an_absent_service_and_delivers_the_toggle) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ScriptedCloud cloud("persistent", cloud_port());
    WindowProfile p(cloud);
    p.write_settings(R"({"ui_language": "en"})");
    // The window road itself starts the service before the window opens: stop it once the
    // window is up, so that the button finds it absent.
    WatchedProgram gui = p.start_gui();
    auto ids = p.windows("Parlomo", 1, 20s);
    ASSERT_EQ(ids.size(), 1u);
    p.wait_code("ready");
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    ASSERT_TRUE(eventually([&] { return !p.socket_exists(); }));
    const size_t starts = p.programs.calls("systemctl").size();

    p.click(ids[0], DICTATE_X, DICTATE_Y);
    // The user unit failed, so the program started itself; the toggle followed once it answered.
    EXPECT_EQ(p.wait_code("dictating").value("status_code", ""), "dictating");
    // Each attempt that finds no service starts it again: more than once where the service takes
    // longer than the attempts' interval to come up, as on a busy machine.
    const auto calls = p.programs.calls("systemctl");
    ASSERT_GT(calls.size(), starts);
    for (size_t i = starts; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i], (std::vector<std::string>{"--user", "start", "parlomo.service"}));
    }

    p.click(ids[0], DICTATE_X, DICTATE_Y);
    p.wait_code("ready");
    XConnection(p.display.name).request_close(window_id(ids[0]));
    EXPECT_EQ(gui.wait_for(10s), 0);
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
}

TEST(WindowEndToEnd, the_smoke_test_shows_the_window_and_quits_by_itself_touching_nothing) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ExecutableProfile p("parlomo-window-smoke");
    VirtualDisplay display;
    StandInPrograms programs(p.dir / "programs");
    programs.add("systemctl");
    p.env.push_back("DISPLAY=" + display.name);
    p.env.push_back("PATH=" + programs.bin().string());
    p.env.push_back("LD_DEBUG=files");

    // Watches for the window while the program runs.
    process::Options search;
    search.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Parlomo$"};
    search.env = {"DISPLAY=" + display.name};
    search.in = process::Stdio::Null;
    search.out = process::Stdio::Pipe;
    search.err = process::Stdio::Null;
    process::Child watcher = process::Child::spawn(search);

    auto started = std::chrono::steady_clock::now();
    auto result = p.parlomo({"gui", "--smoke-test"});
    EXPECT_EQ(result.status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(watcher.wait_for(1s), 0) << "a visible window titled Parlomo";
    EXPECT_FALSE(read_all(watcher.stdout_fd()).empty());

    // The window road runs in its module, the one that brings Qt; the service's stays out. The
    // loader's trace names a module by the descriptor it was checked and loaded through.
    EXPECT_NE(result.err.find("libQt6Widgets.so.6 [0];  needed by /proc/self/fd/"), std::string::npos);
    const std::string module_loaded = "];  dynamically loaded by " + std::string(PARLOMO_EXECUTABLE) + " [";
    const auto first = result.err.find(module_loaded);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(result.err.find(module_loaded, first + 1), std::string::npos) << "one module";

    EXPECT_TRUE(programs.calls("systemctl").empty()) << "the service is not started";
    EXPECT_FALSE(p.socket_exists());
    EXPECT_FALSE(fs::exists(p.settings)) << "nothing written";

    // Without the loader's trace the smoke test says nothing at all: the build placed the
    // window's icon beside the program, so the tray has one too.
    EXPECT_TRUE(fs::is_regular_file(fs::path(PARLOMO_EXECUTABLE).parent_path() / "resources/parlomo-logo.png"));
    p.env.pop_back();
    auto quiet = p.parlomo({"gui", "--smoke-test"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
}

// The tests' X server takes every client, also one that comes as the last one leaves. An X
// server regenerates when its last client leaves, and drops the connections that come in
// meanwhile, or leaves them without an answer: a window started while the test's poll for it
// came and went found no display, or waited for it for ever, and never showed.
TEST(WindowEndToEnd, the_virtual_display_takes_a_client_that_comes_as_the_last_one_leaves) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    constexpr int CLIENTS = 300;
    auto display = std::make_unique<VirtualDisplay>();
    std::atomic<int> served{0}, refused{0};
    std::thread clients([&served, &refused, name = display->name] {
        for (int i = 0; i < CLIENTS; ++i) {
            try {
                XConnection client(name);
                ++served;
            } catch (const std::runtime_error&) {
                ++refused;
            }
        }
    });
    const bool answered = eventually([&] { return served + refused == CLIENTS; }, 30s);
    display.reset();  // a client still waiting for its answer gets the end of the connection
    clients.join();
    EXPECT_TRUE(answered) << "a client waited without an answer after " << served << " were served";
    EXPECT_EQ(refused, 0) << "of " << CLIENTS << " clients, one after the other";
}

// The tests' X server leaves the machine's X socket directory as it found it: as root every
// test has a network of its own, where its server takes display :0, and a socket file there
// would replace that of the developer's own display :0, and be deleted with the test.
TEST(WindowEndToEnd, the_virtual_display_places_no_socket_beside_the_desktops_own) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    const fs::path sockets = "/tmp/.X11-unix";
    auto listing = [&sockets] {
        // A file made again in the same place may get the same inode: its change time tells.
        std::map<std::string, std::tuple<ino_t, time_t, long>> entries;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(sockets, ec)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) == 0) {
                entries[entry.path().filename().string()] = {st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
            }
        }
        return entries;
    };
    const auto before = listing();
    VirtualDisplay display;
    EXPECT_NO_THROW(XConnection{display.name}) << "a client reaches the display";
    const auto during = listing();
    EXPECT_EQ(during, before) << "display " << display.name;
}

// The window starts the service detached, no child of the test's: a test that fails before it
// asks the service to quit must not leave it running once its profile is gone.
TEST(WindowEndToEnd, a_service_that_a_failed_test_leaves_running_ends_with_its_profile) {
    pid_t service = 0;
    {
        ExecutableProfile p("parlomo-left-service");
        p.env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        p.env.push_back("PATH=" + system_programs(p.dir / "system").string());
        process::Options detached;
        detached.argv = {"/bin/sh", "-c", "\"$0\" daemon </dev/null >/dev/null 2>&1 & echo $!", PARLOMO_EXECUTABLE};
        detached.env = p.env;
        detached.out = process::Stdio::Pipe;
        const auto started = process::run(detached, {}, 10s);
        service = static_cast<pid_t>(std::stol(started.out));
        ASSERT_TRUE(p.wait_status([](const Json& status) { return status.value("status_code", "") == "ready"; })
                        .is_object());
    }
    EXPECT_TRUE(eventually([service] { return ::kill(service, 0) != 0; }, 10s)) << "service " << service;
    if (::kill(service, 0) == 0) ::kill(service, SIGKILL);
}

TEST(WindowEndToEnd, without_a_display_the_window_road_ends_with_an_error_not_a_crash) {
    ExecutableProfile p("parlomo-window-nodisplay");
    for (const std::string display : {"", ":99"}) {
        SCOPED_TRACE(display);
        auto options = p.options({"gui", "--smoke-test"});
        if (!display.empty()) options.env->push_back("DISPLAY=" + display);
        auto result = process::run(options, {}, 20s);
        EXPECT_EQ(result.status, 1);
        // After Qt's own warnings, one line of ours.
        EXPECT_NE(result.err.find("Parlomo: Impossible d'ouvrir la fenêtre de Parlomo : "), std::string::npos)
            << result.err;
        EXPECT_NE(p.log_text().find("command failed: Impossible d'ouvrir la fenêtre de Parlomo : "), std::string::npos);
    }
}

}  // namespace
}  // namespace parlomo::testing
