// The real `parlomo gui` under Xvfb in front of a stand-in service that reports an error from
// the start, answers late, or takes requests and never answers: the window shows before any
// box, keeps polling while a box is open, delivers one toggle per press, never waits on the
// service, and ends at once on Ctrl+C whatever is open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "support/executable_profile.h"
#include "support/fake_service.h"
#include "support/stand_in_programs.h"
#include "support/system_programs.h"
#include "support/virtual_display.h"
#include "support/watched_program.h"
#include "support/x_connection.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where the dictate button sits in the 820 x 610 window: centred, below the header.
constexpr int BUTTON_X = 410, BUTTON_Y = 175;

const std::string ERROR_STATUS =
    R"({"ok": true, "status": "error", "status_code": "error", "status_detail": "Micro introuvable."})" "\n";
const std::string READY_STATUS = R"({"ok": true, "status": "ready", "status_code": "ready"})" "\n";

struct StandInServiceProfile : ExecutableProfile {
    VirtualDisplay display;
    StandInPrograms programs{dir / "programs"};
    std::unique_ptr<FakeService> service;

    StandInServiceProfile() : ExecutableProfile("parlomo-window-service-e2e") {
        env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        env.push_back("DISPLAY=" + display.name);
        env.push_back("XDG_SESSION_TYPE=x11");
        // The user unit "starts" and does nothing: the stand-in stays the only service.
        programs.add("systemctl");
        env.push_back("PATH=" + programs.bin().string() + ":" + system_programs(dir / "system").string());
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
        write_settings(R"({"ui_language": "fr"})");
    }

    void serve(FakeService::Responder responder) {
        service.reset();
        fs::remove(socket);
        service = std::make_unique<FakeService>(socket, std::move(responder));
    }
    // A ready service that answers "toggle" only after `delay`.
    void serve_ready_answering_toggle_after(std::chrono::milliseconds delay) {
        serve([delay](const std::string& request) {
            if (request == "toggle\n") std::this_thread::sleep_for(delay);
            return READY_STATUS;
        });
    }
    void serve_silently() {
        service.reset();
        fs::remove(socket);
        service = std::make_unique<FakeService>(socket, FakeService::Mode::Silent);
    }
    int count(const std::string& command) const {
        int n = 0;
        for (const auto& request : service->requests()) n += request == command + "\n";
        return n;
    }

    WatchedProgram start_gui(const std::vector<std::string>& arguments = {"gui"}) const {
        auto options = this->options(arguments);
        options.out = process::Stdio::Null;
        return WatchedProgram(options, log);
    }

    std::vector<std::string> windows(const std::string& title, size_t count, std::chrono::milliseconds limit) const {
        std::vector<std::string> ids;
        eventually([&] {
            ids = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
            return ids.size() >= count;
        }, limit);
        return ids;
    }

    void click(const std::string& window, int x, int y) const {
        xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    }

    std::vector<std::string> xdotool(std::vector<std::string> arguments) const {
        return parlomo::testing::xdotool(display.name, arguments);
    }
};

TEST(WindowServiceEndToEnd, a_service_in_error_shows_the_window_first_keeps_the_poll_and_yields_to_ctrl_c) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    StandInServiceProfile p;
    p.serve([](const std::string&) { return ERROR_STATUS; });

    // The smoke test ends after its 900 ms, the box it opened with it.
    const auto smoke_started = Clock::now();
    process::Result smoke;
    ASSERT_NO_THROW(smoke = p.parlomo({"gui", "--smoke-test"}, 10s));
    EXPECT_EQ(smoke.status, 0) << smoke.err;
    EXPECT_LT(Clock::now() - smoke_started, 5s);

    WatchedProgram gui = p.start_gui();
    // The window first, then its one box (both titled "Parlomo" in French).
    ASSERT_EQ(p.windows("Parlomo", 2, 20s).size(), 2u) << "the window and its warning box";
    // The poll goes on behind the open box.
    const int polls = p.count("status");
    std::this_thread::sleep_for(1500ms);
    EXPECT_GE(p.count("status") - polls, 3) << "the status is still asked for while the box is open";
    EXPECT_EQ(p.windows("Parlomo", 3, 0ms).size(), 2u) << "one box for the episode";

    // Ctrl+C with the box open: over within a second, reported as an interrupt.
    const auto interrupted = Clock::now();
    gui.send_signal(SIGINT);
    auto status = gui.wait_for(3s);
    EXPECT_LT(Clock::now() - interrupted, 1s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string said = gui.said();
    EXPECT_NE(said.find("parlomo: interrupted"), std::string::npos) << said;
}

TEST(WindowServiceEndToEnd, one_press_delivers_one_toggle_and_an_absent_service_is_started_at_each_attempt) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    StandInServiceProfile p;
    p.serve_ready_answering_toggle_after(3400ms);  // beyond the window's 3 s wait
    WatchedProgram gui = p.start_gui();
    auto ids = p.windows("Parlomo", 1, 20s);
    ASSERT_EQ(ids.size(), 1u);
    std::this_thread::sleep_for(500ms);
    const size_t starts = p.programs.calls("systemctl").size();

    p.click(ids[0], BUTTON_X, BUTTON_Y);
    ASSERT_TRUE(eventually([&] { return p.count("toggle") == 1; }, 3s));
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(p.count("toggle"), 1) << "a late answer is not a lost request";
    EXPECT_EQ(p.programs.calls("systemctl").size(), starts) << "a service that took the toggle is not started";
    // The log says what happened to it, not that the service is not started.
    const std::string log_text = p.log_text();
    EXPECT_NE(log_text.find("dictation toggle sent, no answer from the service within the time limit"),
              std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("n'est pas d\u00e9marr\u00e9"), std::string::npos) << log_text;

    // With no service at all, each failed attempt of the press's series starts it again.
    p.service.reset();
    fs::remove(p.socket);
    p.click(ids[0], BUTTON_X, BUTTON_Y);
    EXPECT_TRUE(eventually([&] { return p.programs.calls("systemctl").size() >= starts + 3; }, 5s))
        << p.programs.calls("systemctl").size() - starts << " starts";

    gui.send_signal(SIGTERM);
    gui.wait_for(5s);
}

TEST(WindowServiceEndToEnd, a_second_press_before_the_answer_to_the_first_is_a_toggle_of_its_own) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    StandInServiceProfile p;
    p.serve_ready_answering_toggle_after(2500ms);  // within the window's 3 s wait
    WatchedProgram gui = p.start_gui();
    auto ids = p.windows("Parlomo", 1, 20s);
    ASSERT_EQ(ids.size(), 1u);
    std::this_thread::sleep_for(500ms);

    // A start, and a stop 1.5 s later while the start is still unanswered.
    p.click(ids[0], BUTTON_X, BUTTON_Y);
    std::this_thread::sleep_for(1500ms);
    p.click(ids[0], BUTTON_X, BUTTON_Y);
    EXPECT_TRUE(eventually([&] { return p.count("toggle") == 2; }, 10s)) << p.count("toggle") << " toggles";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(p.count("toggle"), 2) << "two presses, two toggles";

    gui.send_signal(SIGTERM);
    gui.wait_for(5s);
}

TEST(WindowServiceEndToEnd, a_flapping_service_or_a_changing_detail_never_shows_more_than_one_box) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    const struct Row {
        const char* name;
        std::function<std::string()> status;
    } rows[] = {
        {"error and ready in turn every 0.6 s",
         [started = Clock::now()] {
             return (Clock::now() - started) / 600ms % 2 ? READY_STATUS : ERROR_STATUS;
         }},
        {"a new detail at each poll",
         [n = std::make_shared<int>(0)] {
             return R"({"ok": true, "status": "error", "status_code": "error", "status_detail": "Panne n°)" +
                    std::to_string(++*n) + R"(."})" "\n";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandInServiceProfile p;
        p.serve([&row](const std::string& request) { return request == "status\n" ? row.status() : READY_STATUS; });
        WatchedProgram gui = p.start_gui();
        ASSERT_EQ(p.windows("Parlomo", 2, 20s).size(), 2u) << "the window and a box";
        // Nobody answers the box: for 10 s the top-level windows are counted (the window and
        // its boxes are all titled "Parlomo" in French).
        size_t most = 0;
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            most = std::max(most, p.windows("Parlomo", 0, 0ms).size());
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(most, 2u) << "the window and one box";
        EXPECT_GE(p.count("status"), 20) << "the poll went on under the box";
        gui.send_signal(SIGTERM);
        gui.wait_for(5s);
    }
}

// The lines of text drawn in the part of a warning box right of its icon and above its button
// row: each band of pixel rows holding dark pixels (the text's colour, on the box's pale
// background) is one line.
int text_lines(const QImage& box) {
    const int left = box.width() / 4, bottom = box.height() - 60;
    int lines = 0;
    bool in_line = false;
    for (int y = 0; y < bottom; ++y) {
        bool ink = false;
        for (int x = left; x < box.width() && !ink; ++x) ink = qGray(box.pixel(x, y)) < 100;
        if (ink && !in_line) ++lines;
        in_line = ink;
    }
    return lines;
}

// Japanese and Chinese put no blanks between words: a warning box breaks their lines where the
// language allows it and shows every sentence whole; only a word that cannot be broken and is
// wider than the box is cut, on one line of its own. Screenshots of each box are kept.
TEST(WindowServiceEndToEnd, warning_boxes_show_japanese_and_chinese_sentences_whole_on_as_many_lines_as_they_need) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    std::string chinese_detail;
    for (int i = 0; i < 6; ++i) chinese_detail += "麦克风无法打开，请检查它是否已连接，或者检查线缆是否插好。";
    const struct Row {
        const char* name;
        std::string language;
        Json status;
        int least_lines, most_lines;
    } rows[] = {
        // Two sentences: the download failed; check the connection and try again.
        {"model-download-ja", "ja",
         {{"ok", true}, {"status_code", "ready"}, {"model_status", "error"}, {"engine", "local"},
          {"model_engine", "local"}, {"model_status_detail", "HTTP 503"}},
         2, 3},
        // The connection line, then the detail's six sentences over several lines.
        {"service-detail-zh", "zh", {{"ok", true}, {"status_code", "error"}, {"status_detail", chinese_detail}}, 6, 20},
        // The connection line, then the word cut to one line.
        {"long-word-en", "en",
         {{"ok", true}, {"status_code", "error"}, {"status_detail", std::string(2000, 'x')}}, 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandInServiceProfile p;
        p.write_settings(R"({"ui_language": ")" + row.language + R"("})");
        const std::string answer = json_line(row.status) + "\n";
        p.serve([answer](const std::string&) { return answer; });
        XConnection x(p.display.name);
        WatchedProgram gui = p.start_gui();
        auto ids = p.windows("Parlomo", 2, 20s);
        ASSERT_EQ(ids.size(), 2u) << "the window and its warning box";
        std::this_thread::sleep_for(700ms);  // drawn
        // The box is the one that is not the 820 x 610 window.
        QImage box;
        for (const auto& id : ids) {
            QImage image = x.grab(window_id(id));
            if (image.size() != QSize(820, 610)) box = image;
        }
        ASSERT_FALSE(box.isNull());
        save_screenshot(box, "warning-" + std::string(row.name) + ".png");
        EXPECT_LE(box.width(), 1024 / 2 + 100) << "the box keeps to its width";
        const int lines = text_lines(box);
        EXPECT_GE(lines, row.least_lines);
        EXPECT_LE(lines, row.most_lines);
        gui.send_signal(SIGTERM);
        gui.wait_for(5s);
    }
}

TEST(WindowServiceEndToEnd, a_service_that_never_answers_never_holds_the_window) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    StandInServiceProfile p;
    p.serve_silently();
    WatchedProgram gui = p.start_gui();
    auto ids = p.windows("Parlomo", 1, 30s);
    ASSERT_EQ(ids.size(), 1u);
    std::this_thread::sleep_for(700ms);  // polls on their way, unanswered

    // A press that goes unanswered, then the window's close: without a tray, closing ends
    // the program, and nothing waits for the service meanwhile.
    p.click(ids[0], BUTTON_X, BUTTON_Y);
    std::this_thread::sleep_for(200ms);
    const auto closing = Clock::now();
    XConnection(p.display.name).request_close(window_id(ids[0]));
    auto status = gui.wait_for(5s);
    EXPECT_LT(Clock::now() - closing, 1s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace parlomo::testing
