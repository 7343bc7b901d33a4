// The dashboard follows the service's status replies, read from a scripted service on a real
// control socket: status line, badge, dictate button, timer, progress bar, and one warning
// box per error episode.
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <QStackedWidget>

#include <algorithm>
#include <atomic>
#include <functional>

#include "gui_test_support.h"
#include "support/build_catalogues.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;

struct Shown {
    std::string status;
    std::string badge;
    std::string button;
    std::string timer;
    bool progress_visible;
    int progress_minimum, progress_maximum, progress_value;
};

// Reads each widget's text as UTF-8 std::string so that a failed EXPECT_EQ prints readable text.
// Progress visibility comes from !isHidden(), the bar's own hidden flag, so it can be read whether
// or not the window is on screen.
Shown shown(const gui::ParlomoWindow& window) {
    return {window.status_label->text().toStdString(),
            window.engine_badge->text().toStdString(),
            window.dictate_button->text().toStdString(),
            window.timer_label->text().toStdString(),
            !window.model_progress->isHidden(),
            window.model_progress->minimum(),
            window.model_progress->maximum(),
            window.model_progress->value()};
}

// One canned status reply, and what the dashboard must show after a single poll of it. No minimum
// is stored because the check loop always expects 0.
struct PollRow {
    const char* name;
    Json reply;
    std::string status;
    std::string badge;
    std::string button;
    std::string timer;
    bool progress_visible;
    int progress_maximum;  // 0: the busy indicator
    int progress_value;    // checked for a determinate bar only
};

// Each test gets a fresh GuiProfile with English settings and a running scripted service, so every
// expected string can be built from an en(key) catalogue lookup.
class StatusPoll : public ::testing::Test {
protected:
    void SetUp() override {
        profile.write_settings(R"({"ui_language": "en"})");
        profile.start_service();
    }
    // Warning boxes open only once the window has been shown.
    std::unique_ptr<gui::ParlomoWindow> shown_window() {
        auto window = profile.window();
        window->show();
        return window;
    }
    GuiProfile profile;
};

TEST_F(StatusPoll, each_reply_sets_the_status_line_badge_button_timer_and_progress_bar) {
    const std::string ready = en("overlay.status.ready"), dictate = en("overlay.button.dictate"),
                      stop = en("overlay.button.stop-dictation"), cloud = en("destination.cloud"),
                      local = en("destination.local");
    const std::string preparing_local = en("engine.status.preparing-model", local);
    // Worked timer values: 59999 ms truncates to "00:59" rather than rounding; 61999 ms gives
    // "01:01"; 3600000 ms gives "60:00", because minutes never roll into hours; 6000000 ms gives
    // "100:00", because the minute field grows past two digits; -5 ms clamps to "00:00". The
    // button turns to stop only with recording or finalizing, not from the status code. A progress
    // maximum of 0 marks the busy indicator: a download at -1 % shows it, one at 42 % shows a
    // 0..100 bar at 42.
    const PollRow rows[] = {
        {"only ok: an idle, ready service", {{"ok", true}}, ready, cloud, dictate, "00:00", false, 100, 0},
        {"ready", {{"status_code", "ready"}, {"engine", "cloud"}}, ready, cloud, dictate, "00:00", false, 100, 0},
        {"starting", {{"status_code", "starting"}}, en("overlay.status.engine-loading"), cloud, dictate, "00:00", false,
         100, 0},
        {"dictating for one minute less a millisecond",
         {{"status_code", "dictating"}, {"recording", true}, {"elapsed_ms", 59999}},
         en("overlay.status.dictation-active"), cloud, stop, "00:59", false, 100, 0},
        {"dictating a full minute", {{"status_code", "dictating"}, {"recording", true}, {"elapsed_ms", 60000}},
         en("overlay.status.dictation-active"), cloud, stop, "01:00", false, 100, 0},
        {"finalizing", {{"status_code", "finalizing"}, {"finalizing", true}, {"elapsed_ms", 61999}},
         en("overlay.status.finalizing"), cloud, stop, "01:01", false, 100, 0},
        {"restart pending", {{"status_code", "restart-pending"}, {"finalizing", true}, {"elapsed_ms", 3600000}},
         en("overlay.status.restart-pending"), cloud, stop, "60:00", false, 100, 0},
        {"a hundred minutes", {{"status_code", "dictating"}, {"recording", true}, {"elapsed_ms", 6000000}},
         en("overlay.status.dictation-active"), cloud, stop, "100:00", false, 100, 0},
        {"negative elapsed time", {{"status_code", "dictating"}, {"recording", true}, {"elapsed_ms", -5}},
         en("overlay.status.dictation-active"), cloud, stop, "00:00", false, 100, 0},
        {"code from status when status_code is missing", {{"status", "dictating"}},
         en("overlay.status.dictation-active"), cloud, dictate, "00:00", false, 100, 0},
        {"stopped", {{"status_code", "stopped"}}, en("engine.none-available"), cloud, dictate, "00:00", false, 100, 0},
        {"unknown code", {{"status_code", "what-now"}}, en("engine.none-available"), cloud, dictate, "00:00", false, 100,
         0},
        {"error", {{"status_code", "error"}, {"status_detail", "x"}}, en("engine.error.connection-interrupted"), cloud,
         dictate, "00:00", false, 100, 0},
        {"local engine", {{"engine", "local"}}, ready, local, dictate, "00:00", false, 100, 0},
        {"recording while the model is preparing",
         {{"status_code", "dictating"}, {"recording", true}, {"model_status", "preparing"}},
         en("overlay.status.dictation-active"), cloud, stop, "00:00", false, 100, 0},
        {"recording with a model error",
         {{"status_code", "dictating"}, {"recording", true}, {"model_status", "error"}, {"engine", "local"}},
         en("overlay.status.dictation-active"), local, stop, "00:00", false, 100, 0},
        {"model preparing, cloud", {{"model_status", "preparing"}, {"model_engine", "cloud"}}, preparing_local, cloud,
         dictate, "00:00", true, 0, 0},
        {"model preparing, server", {{"model_status", "preparing"}, {"model_engine", "server"}},
         en("engine.status.preparing-model", en("settings.engine.remote-mac")), cloud, dictate, "00:00", true, 0, 0},
        {"downloading without a percentage", {{"model_status", "downloading"}, {"model_progress", -1}},
         preparing_local, cloud, dictate, "00:00", true, 0, 0},
        {"downloading 42 %", {{"model_status", "downloading"}, {"model_progress", 42}},
         en("model.whisper.downloading", 42), cloud, dictate, "00:00", true, 100, 42},
        {"model error, client role, cloud", {{"model_status", "error"}, {"engine", "cloud"}},
         en("error.model-download", local), cloud, dictate, "00:00", false, 100, 0},
        {"model error, server model engine", {{"model_status", "error"}, {"model_engine", "server"}},
         en("engine.error.connection-interrupted"), cloud, dictate, "00:00", false, 100, 0},
        {"server role", {{"application_role", "server"}}, ready, en("overlay.role.server"), dictate, "00:00", false,
         100, 0},
    };
    // One window serves every row, so each row also shows that fields missing from its reply fall
    // back to defaults rather than keeping the last row's values. For example, the row after
    // "local engine" reports no engine and expects the cloud badge again.
    auto window = shown_window();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json reply = row.reply;
        profile.set_status(reply);
        // Model and service errors open boxes; those are the next test's matter.
        MessageBoxes boxes;
        poll(*window);
        Shown now = shown(*window);
        EXPECT_EQ(now.status, row.status);
        EXPECT_EQ(now.badge, row.badge);
        EXPECT_EQ(now.button, row.button);
        EXPECT_EQ(now.timer, row.timer);
        EXPECT_EQ(now.progress_visible, row.progress_visible);
        // While the bar is hidden its range is not checked, so the 100/0 in hidden rows are
        // placeholders. A busy indicator (maximum 0) has no meaningful value, so the value is
        // compared only for a determinate bar.
        if (row.progress_visible) {
            EXPECT_EQ(now.progress_minimum, 0);
            EXPECT_EQ(now.progress_maximum, row.progress_maximum);
            if (row.progress_maximum > 0) {
                EXPECT_EQ(now.progress_value, row.progress_value);
            }
        }
    }
}

TEST_F(StatusPoll, an_absent_service_reads_as_loading_and_keeps_the_timer_and_signature) {
    auto window = shown_window();
    // 75000 ms is 1 min 15 s, shown as "01:15". This gives the timer a non-zero value whose
    // survival can be checked once the service is gone.
    profile.set_status({{"status_code", "dictating"}, {"recording", true}, {"elapsed_ms", 75000}});
    poll(*window);
    ASSERT_EQ(window->timer_label->text(), "01:15");
    // The signature and tooltip are seeded by hand so the next poll can show that an unreachable
    // service leaves both untouched.
    window->last_error_signature = "dictation:earlier";
    window->engine_badge->setToolTip("kept");

    // From here the control socket has nobody behind it. The poll must read that as "loading" and
    // must not count it as an error episode.
    profile.stop_service();
    MessageBoxes boxes;
    poll(*window);
    Shown now = shown(*window);
    EXPECT_EQ(now.status, en("overlay.status.engine-loading"));
    // While the service is absent the badge shows the loading text too, not an engine name.
    EXPECT_EQ(now.badge, en("overlay.status.engine-loading"));
    EXPECT_EQ(now.button, en("overlay.button.dictate"));
    EXPECT_EQ(now.timer, "01:15");
    // Absence shows the busy indicator (maximum 0), not a determinate bar.
    EXPECT_TRUE(now.progress_visible);
    EXPECT_EQ(now.progress_maximum, 0);
    EXPECT_EQ(window->engine_badge->toolTip(), "kept");
    EXPECT_EQ(window->last_error_signature, "dictation:earlier");
    EXPECT_TRUE(boxes.seen.empty());
    // The poll never starts the service.
    EXPECT_TRUE(profile.programs.calls("systemctl").empty());
    EXPECT_TRUE(profile.programs.calls("parlomo-daemon").empty());
}

TEST_F(StatusPoll, a_reply_that_is_not_an_object_reads_as_loading) {
    auto window = shown_window();
    // A JSON array is valid JSON but not an object, so no field can be read from it.
    profile.set_status(Json::array({1, 2}));
    poll(*window);
    EXPECT_EQ(window->status_label->text().toStdString(), en("overlay.status.engine-loading"));
}

TEST_F(StatusPoll, values_of_unexpected_types_neither_crash_nor_stop_the_poll) {
    auto window = shown_window();
    // Every field has the wrong type. An integer status code reads like an unknown code, and a
    // non-boolean "recording" still turns the button to stop. A string elapsed time gives "00:00".
    profile.set_status({{"status_code", 7}, {"recording", "yes"}, {"elapsed_ms", "many"}, {"model_progress", nullptr},
                        {"engine", nullptr}});
    poll(*window);
    EXPECT_EQ(window->dictate_button->text().toStdString(), en("overlay.button.stop-dictation"));
    EXPECT_EQ(window->status_label->text().toStdString(), en("engine.none-available"));
    EXPECT_EQ(window->timer_label->text(), "00:00");
    // 1e300 ms is far beyond any integer range. The check asks only that the poll goes on and the
    // timer still shows some text.
    profile.set_status({{"recording", true}, {"elapsed_ms", 1e300}});
    poll(*window);
    EXPECT_FALSE(window->timer_label->text().isEmpty());
}

TEST_F(StatusPoll, the_server_role_badge_carries_the_endpoint_and_keeps_it_while_none_is_reported) {
    auto window = shown_window();
    // The endpoint arrives padded with blanks; the expected tooltip below carries it trimmed.
    profile.set_status({{"application_role", "server"}, {"server_endpoint", "  ws://192.168.1.4:8765/v1/realtime "}});
    poll(*window);
    const std::string tooltip = en("overlay.role.server-tooltip", "ws://192.168.1.4:8765/v1/realtime");
    EXPECT_EQ(window->engine_badge->toolTip().toStdString(), tooltip);
    // An empty endpoint counts as "none reported": the tooltip from the earlier reply stays.
    profile.set_status({{"application_role", "server"}, {"server_endpoint", ""}});
    poll(*window);
    EXPECT_EQ(window->engine_badge->toolTip().toStdString(), tooltip);
    // Leaving the server role clears the tooltip completely.
    profile.set_status({{"application_role", "client"}});
    poll(*window);
    EXPECT_TRUE(window->engine_badge->toolTip().isEmpty());
}

TEST_F(StatusPoll, the_settings_give_the_role_and_engine_a_reply_leaves_out) {
    profile.write_settings(R"({"ui_language": "en", "engine": "local"})");  // normalised to "cloud"
    auto window = shown_window();
    // The settings file value is normalised on load, so the engine is set directly on the window's
    // settings. No set_status is called, so the reply is the scripted service's default, which
    // names neither engine nor role.
    window->settings.engine = "local";
    poll(*window);
    EXPECT_EQ(window->engine_badge->text().toStdString(), en("destination.local"));
    // With no role in the reply, the badge follows the settings' role and overrides the engine
    // badge above.
    window->settings.application_role = "server";
    poll(*window);
    EXPECT_EQ(window->engine_badge->text().toStdString(), en("overlay.role.server"));
}

// ---------------------------------------------------------------------------------------
// Warning boxes

struct BoxStep {
    Json reply;
    int boxes_after;  // boxes opened so far
};

TEST_F(StatusPoll, one_warning_box_per_error_episode) {
    // The signature is kind plus detail. Both codes below share the detail and the "dictation"
    // kind, so they count as one episode, while a different detail starts a new one.
    const Json error = {{"status_code", "error"}, {"status_detail", "Connexion perdue."}};
    const Json server_error = {{"status_code", "server-error"}, {"status_detail", "Connexion perdue."}};
    const Json other = {{"status_code", "error"}, {"status_detail", "Autre panne."}};
    const Json starting = {{"status_code", "starting"}};
    const BoxStep steps[] = {
        {error, 1}, {error, 1}, {error, 1}, {error, 1}, {error, 1}, {error, 1}, {error, 1}, {error, 1}, {error, 1},
        {error, 1},         // ten polls of one error: one box
        {server_error, 1},  // the same detail under the other code: the same episode
        {other, 2},         // another detail while the error lasts: a new box at once
        {starting, 2},      // the episode ends
        {other, 3},         // the same error again: a new box
    };
    auto window = shown_window();
    MessageBoxes boxes;
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(++n);
        profile.set_status(step.reply);
        poll(*window);
        // The count is cumulative over the whole run, so each step checks how many boxes have
        // opened in total so far.
        EXPECT_EQ(static_cast<int>(boxes.seen.size()), step.boxes_after);
    }
    ASSERT_EQ(boxes.seen.size(), 3u);
    const std::string interrupted = en("engine.error.connection-interrupted");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen[0].title.toStdString(), en("error.title"));
    // The box text is the translated message, a blank line, then the service's detail as it came.
    EXPECT_EQ(boxes.seen[0].text.toStdString(), interrupted + "\n\nConnexion perdue.");
    EXPECT_EQ(boxes.seen[0].parent, window.get());
    EXPECT_EQ(boxes.seen[1].text.toStdString(), interrupted + "\n\nAutre panne.");
    // After the run, the signature holds the latest episode's kind and detail: "dictation:"
    // followed by the second detail.
    EXPECT_EQ(window->last_error_signature, "dictation:Autre panne.");
}

TEST_F(StatusPoll, box_messages_and_signatures_by_kind_of_error) {
    struct Row {
        const char* name;
        Json reply;
        std::string message;    // empty: no box
        std::string signature;  // after the poll
    };
    const std::string interrupted = en("engine.error.connection-interrupted");
    // Worked cases: a local model error boxes only the translated download message, yet its
    // signature keeps the detail "model:…". In the server role, the detail is folded into
    // overlay.role.server-error instead of following a blank line. A cloud model error alone gives
    // no box and an empty signature. When a service error is present as well, the service's box
    // and "dictation:" signature win.
    const Row rows[] = {
        {"service error without detail", {{"status_code", "error"}}, interrupted, "dictation:"},
        {"server error in the server role",
         {{"status_code", "server-error"}, {"application_role", "server"}, {"status_detail", "port pris"}},
         en("overlay.role.server-error", "port pris"), "dictation:port pris"},
        {"model error of a local engine",
         {{"model_status", "error"}, {"engine", "local"}, {"model_status_detail", "disque plein"}},
         en("error.model-download", en("destination.local")), "model:disque plein"},
        {"model error of the remote server engine",
         {{"model_status", "error"}, {"engine", "server"}, {"model_engine", "server"}, {"model_status_detail", "refus"}},
         interrupted + "\n\nrefus", "model:refus"},
        {"model error in the server role",
         {{"model_status", "error"}, {"engine", "local"}, {"application_role", "server"},
          {"model_status_detail", "pas de GPU"}},
         en("overlay.role.server-error", "pas de GPU"), "model:pas de GPU"},
        {"model error of the cloud engine: the status line only",
         {{"model_status", "error"}, {"engine", "cloud"}, {"model_engine", "cloud"}, {"status_code", "ready"}}, "", ""},
        {"cloud model error with a service error: the service's box",
         {{"model_status", "error"}, {"engine", "cloud"}, {"status_code", "error"}, {"status_detail", "d"}},
         interrupted + "\n\nd", "dictation:d"},
    };
    auto window = shown_window();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset before each row, so the expected signature shows exactly what this poll wrote. An
        // empty expectation means a poll with no boxed error clears it.
        window->last_error_signature = "earlier";
        profile.set_status(row.reply);
        MessageBoxes boxes;
        poll(*window);
        if (row.message.empty()) {
            EXPECT_TRUE(boxes.seen.empty());
        } else {
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].text.toStdString(), row.message);
        }
        EXPECT_EQ(window->last_error_signature, row.signature);
    }
}

TEST_F(StatusPoll, service_texts_in_a_box_are_plain_text) {
    auto window = shown_window();
    // The detail contains markup; the box must show it as literal characters.
    profile.set_status({{"status_code", "error"}, {"status_detail", "<b>gras</b> <img src=\"/etc/passwd\">"}});
    MessageBoxes boxes;
    poll(*window);
    ASSERT_EQ(boxes.seen.size(), 1u);
    // Qt::PlainText makes QMessageBox show the detail verbatim instead of guessing it is rich
    // text.
    EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
    EXPECT_TRUE(boxes.seen[0].text.endsWith("<b>gras</b> <img src=\"/etc/passwd\">"));
}

TEST_F(StatusPoll, the_timer_goes_on_polling_while_a_box_stays_open_and_opens_no_second_box) {
    // The status is set before the window exists, so the first error reaches the window through
    // its own timer ticks, never through poll().
    profile.set_status({{"status_code", "error"}, {"status_detail", "panne"}});
    auto window = shown_window();
    // Only the timer polls here, as in use: the box comes from a tick's answer.
    MessageBoxes boxes(1500ms);
    // The box runs its own loop: what happens meanwhile is seen from a timer inside it.
    int polls_at_open = -1, polls_at_close = -1;
    // A box's modal loop blocks the test's own waiting, so this 5 ms timer samples the status
    // request count from inside it. The first sample while a modal widget is up records the
    // opening; later samples keep moving the closing mark forward.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!QApplication::activeModalWidget()) return;
        if (polls_at_open < 0) polls_at_open = profile.count("status");
        polls_at_close = profile.count("status");
    });
    watch.start(5);
    ASSERT_TRUE(process_events_until([&] { return !boxes.seen.empty() && !QApplication::activeModalWidget(); }, 5s));
    // The box stays open about 1500 ms; at one poll per 300 ms that is about five ticks, and at
    // least three are required.
    EXPECT_GE(polls_at_close - polls_at_open, 3) << "about five ticks while the box was open";
    // The same error keeps coming after the box closes. It is still the same episode, so no second
    // box opens within the next 400 ms.
    process_events_for(400ms);
    EXPECT_EQ(boxes.seen.size(), 1u);
}

// A box left open while the service flaps between error and ready, or reports a detail that
// changes at each poll: every poll under it goes on, and at most one box is ever on screen,
// showing the latest episode.
TEST_F(StatusPoll, one_box_at_most_while_the_service_flaps_or_changes_its_detail) {
    const struct Row {
        const char* name;
        std::function<Json(int n)> reply;
    } rows[] = {
        {"error and ready in turn",
         [](int n) {
             // Odd polls report the error and even polls report ready. Each ready ends the
             // episode, so every odd poll starts a new one.
             return n % 2 ? Json{{"status_code", "error"}, {"status_detail", "Connexion perdue."}}
                          : Json{{"status_code", "ready"}};
         }},
        {"a new detail at each poll",
         [](int n) { return Json{{"status_code", "error"}, {"status_detail", "panne " + std::to_string(n)}}; }},
    };
    auto window = shown_window();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        profile.set_status_source(row.reply);
        // Timers drive the run, since a box may run a loop of its own: eight polls of new
        // episodes, one more episode that lasts, then OK on whatever is open.
        int most = 0, at_end = -1;
        QString told;
        bool closing = false;
        QTimer count;
        // Samples, every 5 ms, how many boxes are visible at once. Once closing is set, it answers
        // Ok on each open box, since an open box's own loop would otherwise keep the wait below
        // from ending.
        QObject::connect(&count, &QTimer::timeout, [&] {
            most = std::max(most, visible_message_boxes());
            if (!closing) return;
            for (QMessageBox* box : open_message_boxes()) box->done(QMessageBox::Ok);
        });
        count.start(5);
        // At 300 ms per poll, 2.4 s covers about eight flapping polls. After that one error lasts,
        // giving a final episode that stays.
        QTimer::singleShot(2400, [&] {
            profile.set_status({{"status_code", "error"}, {"status_detail", "panne finale"}});
        });
        // 700 ms into the lasting error, this records how many boxes are visible and the text of
        // the open box, then turns the service to ready and starts closing boxes.
        QTimer::singleShot(3100, [&] {
            at_end = visible_message_boxes();
            // If several boxes were open, the last one's text is kept; the count checks below
            // cover the case of more than one.
            for (QMessageBox* box : open_message_boxes()) told = box->text();
            profile.set_status({{"status_code", "ready"}});
            closing = true;
        });
        ASSERT_TRUE(process_events_until([&] { return closing && visible_message_boxes() == 0; }, 20s));
        EXPECT_EQ(most, 1) << "boxes on screen at once";
        EXPECT_EQ(at_end, 1);
        // The box on screen carries the latest episode's detail, not an earlier one's.
        EXPECT_TRUE(told.endsWith("panne finale")) << told.toStdString();
        // Closed, it leaves nothing behind.
        closing = false;
        process_events_for(400ms);
        EXPECT_EQ(visible_message_boxes(), 0);
    }
}

// The window is built but not shown. Its polling timer runs from construction, and nothing here
// calls poll().
TEST_F(StatusPoll, the_window_polls_every_300_ms) {
    auto window = profile.window();
    EXPECT_EQ(window->status_label->text().toStdString(), en("overlay.status.ready"));
    const int polls_before = profile.count("status");
    process_events_for(1000ms);
    const int polls = profile.count("status") - polls_before;
    EXPECT_GE(polls, 3);
    // 1000 ms at one poll per 300 ms is 3.33, so 3 or 4 polls depending on where the first tick
    // falls.
    EXPECT_LE(polls, 4);
}

TEST_F(StatusPoll, a_box_waits_for_the_window_to_show) {
    // The error is reported before the window exists. Two status answers are awaited, so the
    // window has read it at least twice without opening a box.
    profile.set_status({{"status_code", "error"}, {"status_detail", "panne d'avant"}});
    MessageBoxes boxes;
    gui::ParlomoWindow window(profile.context());
    ASSERT_TRUE(process_events_until([&] { return window.status_answers >= 2; }));
    EXPECT_TRUE(boxes.seen.empty()) << "no box before the window is on screen";
    // Even with no box, the status line already shows the error.
    EXPECT_EQ(window.status_label->text().toStdString(), en("engine.error.connection-interrupted"));
    window.show();
    // The box that was held back opens once the window is shown, with the window as its parent.
    ASSERT_TRUE(process_events_until([&] { return boxes.seen.size() == 1; }, 3s));
    EXPECT_EQ(boxes.seen[0].parent, &window);
    // The deferred box is not repeated by later polls of the same error.
    process_events_for(400ms);
    EXPECT_EQ(boxes.seen.size(), 1u);
}

// A service that takes every request and never answers, behind a client that gives up after
// a second: nothing the user does waits for it, and one status request at a time is out.
TEST(StatusPollSilentService, the_window_follows_the_user_at_once_and_keeps_one_status_request_out) {
    GuiProfile profile;
    profile.write_settings(R"({"ui_language": "en"})");
    // The silent service accepts connections but never replies. Each request therefore ends only
    // when the client's 1000 ms timeout runs out.
    FakeService silent(profile.socket, FakeService::Mode::Silent);
    profile.client_timeout = 1000ms;
    auto context = profile.context();
    // The counters are atomic and held by shared_ptr, so the wrapper below can be copied and
    // called from wherever the window sends its requests.
    auto out = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    auto send = context.send_daemon;
    // Wraps the real sender to count status requests in flight. The loop raises "most" to "now"
    // only if it is larger; on failure compare_exchange_weak reloads "seen", so the loop ends as
    // soon as most ≥ now.
    context.send_daemon = [send, out, most](const std::string& command) {
        if (command == "status") {
            const int now = ++*out;
            int seen = most->load();
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
        }
        // Done decrements the count when the wrapper returns, whether send returns or throws. Its
        // status flag keeps other commands from touching the count.
        struct Done {
            std::shared_ptr<std::atomic<int>> out;
            bool status;
            ~Done() { if (status) --*out; }
        } done{out, command == "status"};
        return send(command);
    };
    // Replaced with a no-op, so pressing dictate below cannot launch a real service.
    context.start_daemon = [] {};

    gui::ParlomoWindow window(context);
    window.show();
    // Checked right after show(): no answer has arrived yet, but a status request is already out.
    EXPECT_EQ(window.status_answers, 0) << "the window is built without waiting for the service";
    EXPECT_TRUE(window._status_pending);

    // The event loop never stalls: a 20 ms timer keeps its pace over 2.5 s of silence, while
    // the user presses the buttons that talk to the service.
    QTimer beat;
    QElapsedTimer since_beat;
    qint64 longest_gap = 0;
    // restart() returns the time since the last tick and restarts the clock, so longest_gap is the
    // largest interval between two 20 ms beats.
    QObject::connect(&beat, &QTimer::timeout, [&] {
        longest_gap = std::max(longest_gap, since_beat.restart());
    });
    since_beat.start();
    beat.start(20);
    // The clicks come at 300, 600 and 900 ms while status requests are still waiting on the silent
    // service. The dictate button and Save talk to the service.
    QTimer::singleShot(300, [&] { window.dictate_button->click(); });
    QTimer::singleShot(600, [&] { window.settings_button->click(); });
    QTimer::singleShot(900, [&] { window.save_button->click(); });
    process_events_for(2500ms);
    beat.stop();
    // Held for the client's whole second, it would be 1000 ms or more.
    EXPECT_LT(longest_gap, 600) << "the longest the event loop was held";
    EXPECT_EQ(window.stack->currentWidget(), window.dashboard) << "the preferences opened and Save brought it back";
    // Requests time out after 1 s and polls come every 300 ms. Any overlap would push the peak
    // count to 2 or more.
    EXPECT_EQ(most->load(), 1) << "never two status requests at once";
    // Every status request timed out, so the status line reads as loading, as for an absent
    // service.
    EXPECT_EQ(window.status_label->text().toStdString(), en("overlay.status.engine-loading"));
}

TEST(BoxDetail, a_long_detail_keeps_its_first_twenty_lines_and_two_thousand_characters) {
    std::string lines25, lines20;
    for (int i = 1; i <= 25; ++i) {
        lines25 += "ligne " + std::to_string(i) + "\n";
        if (i <= 20) lines20 += "ligne " + std::to_string(i) + "\n";
    }
    // The twenty lines without their last line feed. A detail of exactly twenty lines loses only
    // that line feed and gets no "…", because nothing was cut.
    std::string first20 = lines20.substr(0, lines20.size() - 1);
    const std::string accents(2500, 'x');
    std::string e_acute;
    // "é" is two bytes in UTF-8. Cutting at 2000 characters therefore keeps 4000 bytes, which is
    // what the substr below takes.
    for (int i = 0; i < 2100; ++i) e_acute += "é";
    const struct Row {
        const char* name;
        std::string detail;
        std::string shown;
    } rows[] = {
        {"short", "Connexion perdue.", "Connexion perdue."},
        {"empty", "", ""},
        {"twenty lines and a line feed", lines20, first20},
        {"twenty-five lines", lines25, first20 + "\u2026"},
        {"one long line", accents, std::string(2000, 'x') + "\u2026"},
        {"characters, not bytes", e_acute, e_acute.substr(0, 4000) + "\u2026"},
        {"blanks before the cut are dropped", std::string(1999, 'a') + "  b", std::string(1999, 'a') + "\u2026"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each detail goes through gui::box_detail, and its result must match the expected text
        // exactly.
        EXPECT_EQ(gui::box_detail(row.detail), row.shown);
    }
}

TEST_F(StatusPoll, a_long_service_detail_opens_a_box_that_fits_on_the_screen) {
    std::string detail;
    // 300 lines, far more than the twenty and 2000 characters that box_detail keeps.
    for (int i = 1; i <= 300; ++i) detail += "ligne " + std::to_string(i) + " : le service a rencontré une erreur\n";
    const std::string interrupted = en("engine.error.connection-interrupted");
    const struct Row {
        const char* name;
        Json reply;
        std::string before;  // the box's text up to the detail
    } rows[] = {
        {"service error", {{"status_code", "error"}, {"status_detail", detail}}, interrupted + "\n\n"},
        {"server error in the server role",
         {{"status_code", "server-error"}, {"application_role", "server"}, {"status_detail", detail}},
         en("overlay.role.server-error", "")},
        {"model error of the remote server engine",
         {{"model_status", "error"}, {"engine", "server"}, {"model_engine", "server"}, {"model_status_detail", detail}},
         interrupted + "\n\n"},
    };
    auto window = profile.window();
    window->show();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QSize box_size;
        // Held open long enough to be laid out and drawn, and measured as it closes.
        MessageBoxes boxes(100ms, [&box_size](QMessageBox& box) { box_size = box.size(); });
        profile.set_status(row.reply);
        // An answer on its way may still be the last row's; the box it shows closes here, with
        // the last row's.
        ASSERT_TRUE(process_events_until([&] { return !window->_status_pending; }));
        QApplication::processEvents();
        for (QMessageBox* open : open_message_boxes()) open->done(QMessageBox::Ok);
        boxes.seen.clear();
        box_size = QSize();
        // Reset so that the poll below counts as a new episode and opens a box, even when the
        // previous row had the same detail.
        window->last_error_signature = "earlier";
        poll(*window);
        ASSERT_TRUE(process_events_until([&] { return box_size.isValid(); }, 5s));
        const std::string text = boxes.seen[0].text.toStdString();
        const std::string shown = gui::box_detail(detail);
        EXPECT_NE(text.find(shown), std::string::npos);
        // rfind(x, 0) == 0 means x is a prefix. Only the part before the first line feed is
        // compared, so the server-role message, built with an empty detail, can serve as its own
        // prefix.
        EXPECT_EQ(text.rfind(row.before.substr(0, row.before.find("\n")), 0), 0u) << text;
        // 19 line feeds means exactly twenty lines.
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 19);
        EXPECT_TRUE(text.ends_with("\u2026")) << text;
        EXPECT_EQ(text.find("ligne 21 "), std::string::npos);
        // The whole detail still tells one episode from another.
        EXPECT_NE(window->last_error_signature.find("ligne 300 "), std::string::npos);
        // The 1024 x 768 screen of the end-to-end run holds the box, its button included.
        EXPECT_GT(box_size.height(), 0);
        EXPECT_LT(box_size.height(), 700);
    }
}

// A detail without a blank cannot wrap: the box cuts it inside its own width, "…" showing where,
// rather than at its right edge where nothing shows the cut.
TEST_F(StatusPoll, a_detail_without_blanks_is_cut_inside_the_box_with_its_mark) {
    auto window = shown_window();
    const std::string detail(3000, 'x');
    // Whether every word of the box's text fits in its label, and the text ends in the mark;
    // measured while the box is open.
    bool measured = false, fits = false, marked = false;
    // The callback measures once, while the box is open. QMessageBox names its text label
    // "qt_msgbox_label". Each whitespace-separated word must fit the label's content width, and
    // the text must end in "…".
    MessageBoxes boxes(100ms, [&](QMessageBox& box) {
        auto* label = box.findChild<QLabel*>("qt_msgbox_label");
        if (!label || measured) return;
        measured = true;
        fits = true;
        const QFontMetrics metrics(label->font());
        for (const QString& word : label->text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) {
            if (metrics.horizontalAdvance(word) > label->contentsRect().width()) fits = false;
        }
        marked = label->text().endsWith(QStringLiteral("\u2026"));
    });
    profile.set_status({{"status_code", "error"}, {"status_detail", detail}});
    poll(*window);
    ASSERT_TRUE(process_events_until([&] { return measured; }, 5s));
    EXPECT_TRUE(fits) << "every word inside the box";
    EXPECT_TRUE(marked) << "the cut shows";
}

// Japanese and Chinese put no blanks between their words: a box breaks their lines where the
// language allows it, as the help boxes do, and every sentence stays whole. Only a piece that
// cannot be broken anywhere and is wider than the box is cut, "…" showing where.
TEST(StatusPollLanguages, a_box_keeps_japanese_and_chinese_sentences_whole_and_cuts_only_an_unbreakable_word) {
    std::string chinese_detail;
    // Six repeated sentences, long enough to wrap over many lines, but within the 2000 characters
    // a box quotes.
    for (int i = 0; i < 6; ++i) chinese_detail += "麦克风无法打开，请检查它是否已连接，或者检查线缆是否插好。";
    const std::string latin_word(2000, 'x');
    // Within the 2,000 characters that a box quotes.
    const std::string mixed = "无法连接：" + std::string(600, 'x') + "。请稍后重试。";
    const Json model_error = {{"model_status", "error"}, {"engine", "local"}, {"model_engine", "local"}};
    auto service_error = [](const std::string& detail) {
        return Json{{"status_code", "error"}, {"status_detail", detail}};
    };
    auto interrupted = [](const Translator& tr, const std::string& detail) {
        return tr.text("engine.error.connection-interrupted") + "\n\n" + detail;
    };
    const struct Row {
        const char* name;
        std::string language;
        Json reply;
        std::function<std::string(const Translator&)> message;
        // Empty: the whole message is shown. Otherwise the parts that stay around the cut.
        std::vector<std::string> kept;
    } rows[] = {
        {"the Japanese model-download box", "ja", model_error,
         [](const Translator& tr) { return tr.text("error.model-download", tr.text("destination.local")); }, {}},
        {"a long Chinese detail", "zh", service_error(chinese_detail),
         [&](const Translator& tr) { return interrupted(tr, chinese_detail); }, {}},
        {"a Latin word in a Chinese detail", "zh", service_error(mixed),
         [&](const Translator& tr) { return interrupted(tr, mixed); },
         {"无法连接：", "请稍后重试。"}},
        {"a Latin word of 2,000 letters", "en", service_error(latin_word),
         [&](const Translator& tr) { return interrupted(tr, latin_word); }, {"\n\n"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own profile because the interface language is read from that row's
        // settings.
        GuiProfile profile;
        profile.write_settings(R"({"ui_language": ")" + row.language + R"("})");
        profile.start_service();
        profile.set_status(row.reply);
        GuiContext context = profile.context();
        // The window reads its translations from catalogues built under the profile's directory,
        // so the ja and zh texts are available.
        context.repository_root = build_tree_catalogues(profile.dir);
        gui::ParlomoWindow window(context);
        window.show();
        poll(window);
        // The poll must have created the warning box; the wait below covers the time it takes to
        // appear.
        ASSERT_NE(window._warning_box, nullptr);
        ASSERT_TRUE(process_events_until([&] { return window._warning_box->isVisible(); }));
        // One more pass of the event loop lets the visible box finish its layout before its label
        // is measured.
        QApplication::processEvents();
        auto* label = window._warning_box->findChild<QLabel*>("qt_msgbox_label");
        ASSERT_NE(label, nullptr);
        const QString shown = label->text();
        const std::string message = row.message(*window.translator);
        if (row.kept.empty()) {
            EXPECT_EQ(shown.toStdString(), message) << "nothing cut";
        } else {
            for (const auto& part : row.kept) EXPECT_TRUE(shown.contains(QString::fromStdString(part))) << part;
            // The cut falls inside the Latin word, right after an 'x', and the mark shows it. No
            // 600-x run survives.
            EXPECT_TRUE(shown.contains(QStringLiteral("x\u2026"))) << "the word is cut, and the cut shows";
            EXPECT_FALSE(shown.contains(QString(600, 'x')));
        }
        // Every piece between two places where a line may break fits the label's width.
        const QFontMetrics metrics(label->font());
        // Line-break opportunities follow Unicode rules, so CJK text offers breaks between
        // characters even without blanks. toNextBoundary returns -1 past the end, which ends the
        // loop. Each piece is trimmed so a trailing blank does not count toward its width.
        QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, shown);
        for (qsizetype at = 0, end; (end = breaks.toNextBoundary()) > 0; at = end) {
            const QString piece = shown.mid(at, end - at).trimmed();
            EXPECT_LE(metrics.horizontalAdvance(piece), label->contentsRect().width()) << piece.left(40).toStdString();
        }
        window._warning_box->done(QMessageBox::Ok);
    }
}

// The busy bar shown while the service does not answer moves a few times a second while it can
// be seen, and is not drawn at all while the window is hidden or minimised.
TEST_F(StatusPoll, the_busy_bar_repaints_a_few_times_a_second_and_never_while_unseen) {
    auto window = shown_window();
    // With the service stopped, the next poll reads "absent" and shows the busy indicator.
    profile.stop_service();
    poll(*window);
    ASSERT_TRUE(window->model_progress->isVisible());
    ASSERT_EQ(window->model_progress->maximum(), 0) << "the busy indicator";

    // The filter counts Paint events on the bar. Returning false lets each paint go through as
    // usual.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    window->model_progress->installEventFilter(&counter);
    // Lets 200 ms pass so pending repaints from the last change settle, then counts paints over
    // the given span.
    auto paints_over = [&](std::chrono::milliseconds span) {
        process_events_for(200ms);  // settled
        counter.paints = 0;
        process_events_for(span);
        return counter.paints;
    };
    const int shown = paints_over(2000ms);
    EXPECT_GE(shown, 4) << "it moves";
    // Over 2 s, 4 to 24 paints means about 2 to 12 per second.
    EXPECT_LE(shown, 24) << "at most about ten frames a second";
    window->hide();
    EXPECT_EQ(paints_over(1000ms), 0) << "hidden to the tray";
    window->showMinimized();
    EXPECT_EQ(paints_over(1000ms), 0) << "minimised";
    // Restoring the window must start the animation again; two paints in a second is enough to
    // show it moves.
    window->showNormal();
    EXPECT_GE(paints_over(1000ms), 2) << "back on screen, it moves again";
}

}  // namespace
}  // namespace parlomo::testing
