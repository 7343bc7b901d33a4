// The installed program's window road under Xvfb (no window manager, no tray), its start-up
// update check pointed at a loopback update service (developer mode) whose tokens the test
// build's key signs, in front of a stand-in service on the control socket. The real update
// box is found and answered through the X server: a notice is shown once, before the window;
// an update is asked about, put off with Escape and installed with Return, after which the
// window's road restarts into the new program. A start that may not check asks nothing.
// Screenshots of the box are kept in the build tree with the window tests' own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QImage>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/sha256.h"
#include "support/download_host.h"
#include "support/executable_profile.h"
#include "support/fake_service.h"
#include "support/stand_in_programs.h"
#include "support/system_programs.h"
#include "support/virtual_display.h"
#include "support/watched_program.h"
#include "support/x_connection.h"
#include "update_install_support.h"
#include "update_test_support.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const TestSigner* build_signer() {
    static const std::unique_ptr<TestSigner> signer =
        std::string(PARLOMO_TEST_UPDATE_KEY).empty() ? nullptr : TestSigner::from_pem_file(PARLOMO_TEST_UPDATE_KEY);
    return signer.get();
}

const std::string READY_STATUS = R"({"ok": true, "status": "ready", "status_code": "ready"})" "\n";
const std::string NOTICE_ID = "update-1.6.0-2026-03-02";
const std::string ARCHIVE_PATH = "/files/Parlomo-Linux-1.6.0.tar.gz";

// The test build's program installed under the profile's data directory as an installation
// lays it out, a display of its own, a stand-in service that answers every request with a
// ready status, and a stand-in systemctl that would record any start of the real service.
struct WindowInstallation {
    ExecutableProfile profile{"parlomo-window-update-e2e"};
    VirtualDisplay display;
    StandInPrograms programs{profile.dir / "programs"};
    DownloadHost host;
    std::unique_ptr<FakeService> service;
    XConnection x{display.name};
    fs::path data = profile.dir / "data/parlomo";
    fs::path client = data / "runtime/client";
    fs::path program = client / "parlomo";
    fs::path notices = data / "updates/notices";
    fs::path marker = profile.dir / "marker";

    explicit WindowInstallation(const std::string& ui_language) {
        const fs::path build = fs::path(PARLOMO_EXECUTABLE).parent_path();
        fs::create_directories(client);
        fs::copy_file(PARLOMO_EXECUTABLE, program);
        for (const char* tree : {"parlomo.dist", "resources"}) {
            if (fs::exists(build / tree)) fs::copy(build / tree, client / tree, fs::copy_options::recursive);
        }
        programs.add("systemctl");
        profile.env.push_back("PATH=" + programs.bin().string() + ":" + system_programs(profile.dir / "system").string());
        profile.env.push_back("DISPLAY=" + display.name);
        profile.env.push_back("XDG_SESSION_TYPE=x11");
        profile.env.push_back("PARLOMO_DEVELOPER_MODE=1");
        profile.env.push_back("PARLOMO_UPDATE_API=" + host.base());
        profile.env.push_back("SSL_CERT_FILE=" + host.ca_file());
        profile.env.push_back("UPDATE_TEST_MARKER=" + marker.string());
        profile.write_settings(R"({"ui_language": ")" + ui_language + R"("})");
        fs::create_directories(profile.run);
        ::chmod(profile.run.c_str(), 0700);
        service = std::make_unique<FakeService>(profile.socket, [](const std::string&) { return READY_STATUS; });
    }

    // Offers a notice of 1.6.0, newer than this build, and no update.
    void offer_notice() const {
        Json keys = necessary_policy_keys();
        keys["notice"]["account_url"] = "https://localhost/account";
        host.put("api/v1/update/check",
                 Json{{"noticeAvailable", true}, {"noticeToken", build_signer()->token(notice_payload(keys))}}.dump());
    }

    // Offers 1.6.0 (the package of `members`) as a necessary update proposed since March with
    // no automatic date: the window asks the user whether to install it.
    void offer_update(const std::vector<Member>& members = package_members("1.6.0")) const {
        const std::string archive = make_tar_gz(members);
        host.put(ARCHIVE_PATH.substr(1), archive);
        Json keys = necessary_policy_keys();
        keys["notice"]["account_url"] = "https://localhost/account";
        keys["automatic_install_after"] = nullptr;
        keys["legacy_eligible"] = false;
        Json payload = manifest_payload(keys);
        payload["url"] = host.url(ARCHIVE_PATH);
        payload["size"] = archive.size();
        payload["sha256"] = sha256_hex(archive);
        host.put("api/v1/update/check",
                 Json{{"updateAvailable", true}, {"manifestToken", build_signer()->token(payload)}}.dump());
    }

    // "parlomo gui" started as `as`, with `extra` added to the profile's environment.
    WatchedProgram start_gui(const fs::path& as, const std::vector<std::string>& extra = {}) const {
        process::Options options = profile.options({"gui"});
        options.argv[0] = as.string();
        options.env->insert(options.env->end(), extra.begin(), extra.end());
        options.out = process::Stdio::Null;
        return WatchedProgram(options, profile.log);
    }

    std::vector<std::string> xdotool(const std::vector<std::string>& arguments) const {
        return parlomo::testing::xdotool(display.name, arguments);
    }

    // The visible top-level windows whose whole title matches `title` (a regular expression).
    std::vector<std::string> windows(const std::string& title) const {
        return xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    }

    // The one visible window titled `title` once it shows within `limit`, or "".
    std::string wait_window(const std::string& title, std::chrono::milliseconds limit = 20s) const {
        std::vector<std::string> ids;
        eventually([&] { return (ids = windows(title)).size() == 1; }, limit);
        return ids.size() == 1 ? ids[0] : "";
    }

    // A key pressed in `window`: the pointer on its frame's edge, where nothing takes a click,
    // gives it the keyboard (the X server's focus follows the pointer without a manager).
    void press(const std::string& window, const std::string& key) const {
        xdotool({"mousemove", "--window", window, "5", "5", "click", "1"});
        xdotool({"key", key});
    }

    // The window's pixels once it is painted (more than one colour), kept under `name`.
    void save_screenshot(const std::string& window, const std::string& name) {
        QImage image;
        const bool painted = eventually([&] {
            image = x.grab(window_id(window));
            for (int y = 0; y < image.height(); ++y) {
                for (int x_ = 0; x_ < image.width(); ++x_) {
                    if (image.pixel(x_, y) != image.pixel(0, 0)) return true;
                }
            }
            return false;
        }, 10s);
        EXPECT_TRUE(painted) << name;
        fs::create_directories(PARLOMO_SCREENSHOT_DIR);
        const fs::path path = fs::path(PARLOMO_SCREENSHOT_DIR) / name;
        EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "PNG")) << path;
    }

    // Closes the main window as its title bar would, and waits for the program to end.
    std::optional<int> close_window(const std::string& window, WatchedProgram& gui) {
        x.request_close(window_id(window));
        return gui.wait_for(10s);
    }

    // How many requests the update service stand-in took for each path since the last look.
    std::map<std::string, size_t> requests() {
        std::map<std::string, size_t> counts;
        for (const auto& path : host.requested_paths()) ++counts[path];
        return counts;
    }

    std::string archived(const std::string& suffix) const {
        const fs::path path = notices / (NOTICE_ID + suffix);
        return fs::exists(path) ? read_file(path) : "absent";
    }

    size_t service_requests(const std::string& command) const {
        size_t n = 0;
        for (const auto& request : service->requests()) n += request == command + "\n";
        return n;
    }
};

bool skip_reason(std::string* reason) {
    if (!build_signer()) *reason = "the test build's signing key is not configured (scripts/test sets it)";
    else if (!VirtualDisplay::available()) *reason = "Xvfb is not installed";
    else return false;
    return true;
}

const std::map<std::string, size_t> ONE_CHECK{{"/api/v1/update/check", 1}};

TEST(WindowUpdateEndToEnd, a_notice_shows_once_in_its_box_before_the_window_and_never_where_no_check_runs) {
    if (std::string reason; skip_reason(&reason)) GTEST_SKIP() << reason;
    WindowInstallation w("fr");
    w.offer_notice();

    // Switched off, or started from the build tree: no request, and no box, which would hold
    // the window back until answered.
    for (const auto& [as, extra] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
             {w.program, {"PARLOMO_DISABLE_AUTO_UPDATE=1"}}, {PARLOMO_EXECUTABLE, {}}}) {
        SCOPED_TRACE(as.string());
        WatchedProgram gui = w.start_gui(as, extra);
        const std::string window = w.wait_window("Parlomo");
        ASSERT_FALSE(window.empty()) << w.profile.log_text();
        EXPECT_EQ(w.close_window(window, gui), 0);
    }
    EXPECT_TRUE(w.requests().empty());
    EXPECT_EQ(w.archived(".txt"), "absent");

    // The installed program asks once and shows the notice in French before any window.
    WatchedProgram gui = w.start_gui(w.program);
    const std::string box = w.wait_window("Mise .* jour Parlomo");
    ASSERT_FALSE(box.empty()) << w.profile.log_text();
    w.save_screenshot(box, "update-notice-fr.png");
    EXPECT_TRUE(w.windows("Parlomo").empty()) << "the window waits for the box";
    EXPECT_EQ(w.requests(), ONE_CHECK);
    EXPECT_EQ(w.archived(".txt").rfind("Mise à jour Parlomo 1.6.0\nNécessaire au maintien de la conformité\n", 0), 0u);
    EXPECT_EQ(w.archived(".presented"), "absent") << "marked once the box is closed";
    w.x.request_close(window_id(box));
    std::string window = w.wait_window("Parlomo");
    ASSERT_FALSE(window.empty()) << w.profile.log_text();
    EXPECT_EQ(w.archived(".presented"), "presented");
    EXPECT_EQ(w.archived(".decision"), "absent") << "a notice asks nothing";
    EXPECT_EQ(w.close_window(window, gui), 0);

    // Shown already: the next start checks again and goes straight to the window.
    gui = w.start_gui(w.program);
    window = w.wait_window("Parlomo");
    ASSERT_FALSE(window.empty()) << "a box held the window back";
    EXPECT_EQ(w.requests(), ONE_CHECK);
    EXPECT_EQ(w.close_window(window, gui), 0);

    EXPECT_TRUE(w.programs.calls("systemctl").empty()) << "the stand-in service answered every start";
    EXPECT_EQ(w.service_requests("quit"), 0u);
    EXPECT_EQ(w.profile.log_count("automatic update check failed"), 0u) << w.profile.log_text();
}

TEST(WindowUpdateEndToEnd, an_update_put_off_is_asked_again_and_once_installed_the_window_restarts_into_it) {
    if (std::string reason; skip_reason(&reason)) GTEST_SKIP() << reason;
    WindowInstallation w("en");
    w.offer_update();

    // Escape puts it off: the old program's window opens.
    WatchedProgram gui = w.start_gui(w.program);
    std::string box = w.wait_window("Parlomo update");
    ASSERT_FALSE(box.empty()) << w.profile.log_text();
    w.save_screenshot(box, "update-necessary-en.png");
    w.press(box, "Escape");
    const std::string window = w.wait_window("Parlomo");
    ASSERT_FALSE(window.empty()) << w.profile.log_text();
    EXPECT_EQ(w.archived(".decision"), "later");
    EXPECT_EQ(w.archived(".presented"), "presented");
    EXPECT_EQ(w.close_window(window, gui), 0);
    EXPECT_EQ(w.requests(), ONE_CHECK) << "nothing downloaded";

    // Asked again; Return takes the box's default, Install: the update is downloaded and
    // installed, the service told to quit, and the new program started as "gui".
    gui = w.start_gui(w.program);
    box = w.wait_window("Parlomo update");
    ASSERT_FALSE(box.empty()) << w.profile.log_text();
    w.press(box, "Return");
    ASSERT_TRUE(eventually([&] { return gui.exited() || !w.windows("Parlomo").empty(); }, 30s));
    EXPECT_TRUE(w.windows("Parlomo").empty()) << "the old program's window opened\n" << w.profile.log_text();
    EXPECT_EQ(gui.wait_for(10s), 0);
    EXPECT_EQ(fs::exists(w.marker) ? read_file(w.marker) : "absent", "client 1.6.0 gui\n")
        << "the new program runs the window's road";
    EXPECT_EQ(w.archived(".decision"), "accepted");
    EXPECT_EQ(w.profile.log_count("automatic update applied: 1.6.0"), 1u) << w.profile.log_text();
    EXPECT_EQ(w.service_requests("quit"), 1u);
    EXPECT_EQ(w.requests(), (std::map<std::string, size_t>{{"/api/v1/update/check", 1}, {ARCHIVE_PATH, 1}}));
    process::Options version;
    version.argv = {w.program.string(), "--version"};
    version.out = process::Stdio::Pipe;
    EXPECT_EQ(process::run(version, {}, 10s).out, "1.6.0\n");
    EXPECT_TRUE(w.programs.calls("systemctl").empty());
}

// Ctrl+C in the terminal, with the update box open, while the accepted update downloads or while
// its program is slow to tell its version, ends the road at once as interrupted: the box closes
// without an answer kept, no window opens, the download stops, the checked program ends, and the
// installed program is as it was with nothing left of the download.
TEST(WindowUpdateEndToEnd, ctrl_c_with_the_box_open_during_the_download_or_its_check_ends_the_road_with_nothing_installed) {
    if (std::string reason; skip_reason(&reason)) GTEST_SKIP() << reason;
    WindowInstallation w("en");
    w.offer_update();
    // The archive comes 20 s after it is asked for.
    w.host.script({{ARCHIVE_PATH, Json::array({Json{{"delay", 20.0}}})}});
    const auto installed = snapshot(w.client);
    auto interrupted = [&](WatchedProgram& gui) {
        gui.send_signal(SIGINT);
        const auto status = gui.wait_for(5s);  // at once, with room for a busy machine
        if (!status) gui.kill_and_reap();
        EXPECT_EQ(status, 1) << "the interrupt was not taken at once\n" << w.profile.log_text();
        const std::string err = gui.said();
        EXPECT_TRUE(err.ends_with("\nparlomo: interrupted\n")) << err;
    };

    {
        SCOPED_TRACE("box open");
        WatchedProgram gui = w.start_gui(w.program);
        ASSERT_FALSE(w.wait_window("Parlomo update").empty()) << w.profile.log_text();
        interrupted(gui);
        EXPECT_EQ(w.archived(".decision"), "absent") << "no answer was given";
        EXPECT_EQ(w.requests(), ONE_CHECK) << "nothing downloaded";
    }
    {
        SCOPED_TRACE("download");
        WatchedProgram gui = w.start_gui(w.program);
        const std::string box = w.wait_window("Parlomo update");
        ASSERT_FALSE(box.empty()) << "asked again, since no answer was kept\n" << w.profile.log_text();
        w.press(box, "Return");
        std::map<std::string, size_t> requests;
        ASSERT_TRUE(eventually([&] {
            for (const auto& [path, n] : w.requests()) requests[path] += n;
            return requests.count(ARCHIVE_PATH) > 0;
        }, 20s)) << w.profile.log_text();
        std::this_thread::sleep_for(500ms);
        interrupted(gui);
        EXPECT_EQ(snapshot(w.client), installed);
        EXPECT_FALSE(fs::exists(w.marker)) << "the new program ran";
        EXPECT_EQ(w.service_requests("quit"), 0u);
    }
    {
        SCOPED_TRACE("check of the downloaded program");
        const fs::path probe_pid = w.profile.dir / "probe.pid";
        w.offer_update(package_slow_to_answer("1.6.0", probe_pid));
        // Accepted during the download above: installed without a box.
        WatchedProgram gui = w.start_gui(w.program);
        ASSERT_TRUE(eventually([&] { return fs::exists(probe_pid) || gui.exited(); }, 20s)) << w.profile.log_text();
        ASSERT_FALSE(gui.exited()) << w.profile.log_text();
        const pid_t probe = std::stoi(read_file(probe_pid));
        interrupted(gui);
        const bool probe_ended = ::kill(probe, 0) != 0;
        if (!probe_ended) ::kill(probe, SIGKILL);
        EXPECT_TRUE(probe_ended) << "the checked program still runs";
        EXPECT_EQ(snapshot(w.client), installed);
        EXPECT_FALSE(fs::exists(w.marker)) << "the new program ran";
        EXPECT_EQ(w.profile.log_count("automatic update check failed: "), 0u) << w.profile.log_text();
    }
    for (const auto& entry : fs::directory_iterator(w.data / "updates")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == ".apply.lock" || name == "notices") << entry.path();
    }
    EXPECT_EQ(w.profile.log_count("automatic update applied: "), 0u) << w.profile.log_text();
    EXPECT_EQ(w.profile.log_count("command failed: "), 0u) << w.profile.log_text();
}

}  // namespace
}  // namespace parlomo::testing
