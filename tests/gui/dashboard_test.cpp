// The dashboard: the microphone list from a stand-in `pactl`, and the dictate toggle against
// a scripted service that is present, absent, or comes up after a stand-in `systemctl`
// started it.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include <fstream>

#include "core/paths.h"
#include "gui_test_support.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;

// Flattens the combo into (shown text, item data) pairs in list order, so a test can compare the
// whole list, default entry included, with one expected vector.
std::vector<std::pair<std::string, std::string>> entries(const QComboBox& combo) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < combo.count(); ++i) {
        out.emplace_back(combo.itemText(i).toStdString(), combo.itemData(i).toString().toStdString());
    }
    return out;
}

const std::string SOURCES =
    "0\talsa_output.pci-0000_00_1f.3.analog-stereo.monitor\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n"
    "1\talsa_input.pci-0000_00_1f.3.analog-stereo\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n"
    "no tab on this line\n"
    "2\tbluez_input.headset\tmodule-bluez5-device.c\ts16le 1ch 16000Hz\tRUNNING\n"
    "3\tweird.monitor.source\tmodule\n"
    "4\tbluez_input.headset\tmodule\n"
    "5\tÉcouteurs «USB»\n"
    "6\tbad\xff" "name\tmodule\n";

class Dashboard : public ::testing::Test {
protected:
    // Each test starts from a saved microphone, so the selection can be checked against a name the
    // listing does or does not contain.
    void SetUp() override { profile.write_settings(R"({"ui_language": "en", "microphone": "bluez_input.headset"})"); }
    GuiProfile profile;
};

// Expected: the default entry (empty data) at index 0, then the kept sources in listing order. The
// saved "bluez_input.headset" occurs at 2 and 3, and the selection is 2, its first occurrence.
TEST_F(Dashboard, the_microphone_list_shows_the_capture_sources_and_selects_the_saved_one) {
    install_pactl(profile, SOURCES);
    profile.start_service();
    auto window = profile.window();
    ASSERT_TRUE(wait_for_microphones(*window));
    // The default entry's text is the translated suffix applied to the translated microphone
    // label; only its empty item data marks it as "no particular microphone".
    const std::string deflt = Translator("en").text("audio.device-default-suffix", en("mac.settings.microphone.label"));
    const std::vector<std::pair<std::string, std::string>> expected{
        {deflt, ""},
        {"alsa_input.pci-0000_00_1f.3.analog-stereo", "alsa_input.pci-0000_00_1f.3.analog-stereo"},
        {"bluez_input.headset", "bluez_input.headset"},
        {"bluez_input.headset", "bluez_input.headset"},
        {"Écouteurs «USB»", "Écouteurs «USB»"},
    };
    EXPECT_EQ(entries(*window->microphone_combo), expected);
    EXPECT_EQ(window->microphone_combo->currentIndex(), 2);
}

TEST_F(Dashboard, a_failed_listing_leaves_the_default_entry_alone_and_says_nothing) {
    struct Row {
        const char* name;
        std::function<void(GuiProfile&)> install;
    };
    const Row rows[] = {
        {"no pactl", [](GuiProfile&) {}},
        {"pactl fails", [](GuiProfile& p) { install_pactl(p, SOURCES, 1); }},
        {"pactl is not executable",
         [](GuiProfile& p) {
             install_pactl(p, SOURCES);
             // Mode 0644 drops the execute bits, so the file exists but cannot be run.
             fs::permissions(p.programs.bin() / "pactl", fs::perms(0644));
         }},
        {"pactl hangs", [](GuiProfile& p) { install_pactl(p, SOURCES, 0, "exec /bin/sleep 30"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GuiProfile p;
        p.write_settings(R"({"ui_language": "en", "microphone": "bluez_input.headset"})");
        row.install(p);
        p.start_service();
        MessageBoxes boxes;
        // The clock starts before the window is built, so a construction that waited on `pactl`
        // would break the 1500 ms bound.
        auto started = std::chrono::steady_clock::now();
        auto window = p.window();
        // The window never waits on the listing, however long it takes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        // For the hanging row the 30 s sleep must be cut short: the listing has to be given up
        // within the 4 s bound checked next.
        ASSERT_TRUE(wait_for_microphones(*window));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "2 s at most for the listing";
        // A failed listing leaves the combo with only the default entry, selected, and its data
        // empty.
        EXPECT_EQ(window->microphone_combo->count(), 1);
        EXPECT_EQ(window->microphone_combo->currentIndex(), 0);
        EXPECT_TRUE(window->microphone_combo->currentData().toString().isEmpty());
        // The record keeps the saved name that the list no longer shows.
        EXPECT_EQ(window->settings.microphone, "bluez_input.headset");
        // The failure is silent: no message box is raised for any row.
        EXPECT_TRUE(boxes.seen.empty());
    }
}

// `pactl` sleeps for 1 s before printing. Construction must stay under 900 ms, and until the
// listing arrives the combo holds only the default entry.
TEST_F(Dashboard, a_slow_listing_holds_nothing_up_and_a_save_meanwhile_keeps_the_stored_microphone) {
    install_pactl(profile, SOURCES, 0, "/bin/sleep 1");
    profile.start_service();
    auto started = std::chrono::steady_clock::now();
    auto window = profile.window();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << "the window is built without the listing";
    EXPECT_EQ(window->microphone_combo->count(), 1);
    EXPECT_FALSE(window->_microphones_listed);
    // Settings read from the controls keep the stored name even though the combo cannot show it
    // yet; otherwise a save during the listing would erase it.
    EXPECT_EQ(window->_settings_from_controls().microphone, "bluez_input.headset")
        << "the list cannot show it yet; a save keeps it";
    // The window goes on meanwhile: it polls the service.
    const int polls = profile.count("status");
    ASSERT_TRUE(wait_for_microphones(*window));
    EXPECT_GT(profile.count("status"), polls);
    // Five entries: the default plus the four kept sources of SOURCES, with the saved name now
    // selected.
    EXPECT_EQ(window->microphone_combo->count(), 5);
    EXPECT_EQ(window->microphone_combo->currentData().toString(), "bluez_input.headset");
    EXPECT_EQ(window->_settings_from_controls().microphone, "bluez_input.headset");
}

// A choice in the combo updates only the in-memory record: the settings file stays byte-identical
// and no "reload-settings" reaches the service.
TEST_F(Dashboard, choosing_a_microphone_changes_the_record_only) {
    install_pactl(profile, SOURCES);
    profile.start_service();
    const std::string before = read_file(profile.settings);
    auto window = profile.window();
    ASSERT_TRUE(wait_for_microphones(*window));
    window->microphone_combo->setCurrentIndex(1);
    EXPECT_EQ(window->settings.microphone, "alsa_input.pci-0000_00_1f.3.analog-stereo");
    window->microphone_combo->setCurrentIndex(0);
    EXPECT_EQ(window->settings.microphone, "");
    // Nothing written, nothing sent.
    EXPECT_EQ(read_file(profile.settings), before);
    EXPECT_EQ(profile.count("reload-settings"), 0);

    // A refill selects the saved name again without passing through the handler.
    window->settings.microphone = "no-longer-there";
    // The refill finds no entry for the missing name and falls back to index 0. The record keeps
    // the missing name, so the selection change did not run the handler that writes the record.
    window->_load_microphones();
    ASSERT_TRUE(wait_for_microphones(*window));
    EXPECT_EQ(window->microphone_combo->currentIndex(), 0);
    EXPECT_EQ(window->settings.microphone, "no-longer-there");
}

// A press's series is over: its toggle delivered, or given up.
bool series_over(gui::ParlomoWindow& window) {
    // Waits up to 5 s, processing events, for the retry counter to reach zero. A series that never
    // ends makes the assertion fail instead of hanging.
    return process_events_until([&] { return window._toggle_retries_left == 0; }, 5s);
}

TEST_F(Dashboard, the_dictate_button_and_the_tray_entry_send_one_toggle_each) {
    profile.start_service();
    auto window = profile.window();
    window->dictate_button->click();
    ASSERT_TRUE(series_over(*window));
    EXPECT_EQ(profile.count("toggle"), 1);
    window->tray_dictate->trigger();
    ASSERT_TRUE(series_over(*window));
    EXPECT_EQ(profile.count("toggle"), 2);
    // A refusal is an answer: nothing is retried or started.
    profile.set_toggle_reply({{"ok", false}, {"error_code", "unknown-command"}});
    // The reply says ok=false. After 700 ms exactly one more toggle has been counted, and
    // `systemctl` was never run.
    window->dictate_button->click();
    process_events_for(700ms);
    EXPECT_EQ(profile.count("toggle"), 3);
    EXPECT_TRUE(profile.programs.calls("systemctl").empty());
}

TEST_F(Dashboard, each_failed_attempt_starts_the_absent_service_until_the_toggle_is_delivered) {
    profile.programs.add("systemctl");
    auto window = profile.window();
    window->toggle_retry_interval = 100ms;
    window->dictate_button->click();
    // Presses while the series runs start no series of their own: each is one toggle, sent
    // once the first press's toggle is delivered.
    window->dictate_button->click();
    window->tray_dictate->trigger();
    // At least three starts prove the series kept retrying while the service was absent, before it
    // is brought up.
    ASSERT_TRUE(process_events_until([&] { return profile.programs.calls("systemctl").size() >= 3; }, 5s));
    const size_t starts_before_the_service = profile.programs.calls("systemctl").size();
    profile.start_service();
    ASSERT_TRUE(series_over(*window));
    process_events_for(300ms);
    // Three presses, three toggles: the two extra presses were held and sent after the first
    // toggle was delivered.
    EXPECT_EQ(profile.count("toggle"), 3);
    // Every start went through the user unit; no fallback; none once the service answered.
    const auto starts = profile.programs.calls("systemctl");
    // At most one start may come after the service came up: one already under way when it started.
    EXPECT_LE(starts.size(), starts_before_the_service + 1);
    for (const auto& start : starts) EXPECT_EQ(start, (std::vector<std::string>{"--user", "start", "parlomo.service"}));
    EXPECT_TRUE(profile.programs.calls("parlomo-daemon").empty());
    // The series is over: the next press is a toggle of its own, and starts nothing.
    window->dictate_button->click();
    ASSERT_TRUE(series_over(*window));
    EXPECT_EQ(profile.count("toggle"), 4);
    EXPECT_EQ(profile.programs.calls("systemctl").size(), starts.size());
}

TEST_F(Dashboard, presses_while_a_toggle_waits_for_its_answer_each_deliver_a_toggle_of_their_own) {
    profile.programs.add("systemctl");
    profile.start_service();
    profile.set_toggle_delay(700ms);
    auto window = profile.window();
    window->dictate_button->click();
    ASSERT_TRUE(process_events_until([&] { return profile.count("toggle") == 1; }, 3s));
    // The service has the first toggle and has not answered it yet.
    window->dictate_button->click();
    window->tray_dictate->trigger();
    ASSERT_TRUE(series_over(*window));
    process_events_for(300ms);
    EXPECT_EQ(profile.count("toggle"), 3) << "one toggle per press";
    EXPECT_TRUE(profile.programs.calls("systemctl").empty()) << "a service that answers is not started";
}

// With the default interval, the first start is followed at once by the service coming up, so the
// next toggle waits about one interval. The bounds 400 ms and 2500 ms leave room around half a
// second.
TEST_F(Dashboard, the_real_retry_interval_is_half_a_second) {
    profile.programs.add("systemctl");
    auto window = profile.window();
    window->dictate_button->click();
    ASSERT_TRUE(process_events_until([&] { return profile.programs.calls("systemctl").size() == 1; }, 3s));
    auto pressed = std::chrono::steady_clock::now();
    profile.start_service();
    ASSERT_TRUE(process_events_until([&] { return profile.count("toggle") == 1; }, 3s));
    auto waited = std::chrono::steady_clock::now() - pressed;
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 2500ms);
}

TEST_F(Dashboard, a_service_that_never_comes_ends_the_series_after_its_attempts) {
    // Five attempts 20 ms apart. Each failed `systemctl` start is followed by a direct launch of
    // the program with the single argument "daemon".
    profile.programs.add("systemctl", 1);  // the user unit fails: the program starts itself
    auto window = profile.window();
    window->toggle_retry_interval = 20ms;
    window->toggle_retry_attempts = 5;
    window->dictate_button->click();
    ASSERT_TRUE(series_over(*window));
    EXPECT_EQ(profile.programs.calls("systemctl").size(), 5u) << "one start per failed attempt";
    ASSERT_TRUE(process_events_until([&] { return profile.programs.calls("parlomo-daemon").size() == 5; }, 3s));
    EXPECT_EQ(profile.programs.calls("parlomo-daemon")[0], std::vector<std::string>{"daemon"});
    const std::string log_text = read_file(profile_paths().log_file);
    EXPECT_NE(log_text.find("dictation toggle not delivered"), std::string::npos);
    // A later press runs a series of its own.
    window->dictate_button->click();
    ASSERT_TRUE(series_over(*window));
    // Ten starts in all: the second press ran a full five-attempt series of its own.
    EXPECT_EQ(profile.programs.calls("systemctl").size(), 10u);
}

// Once "toggle" is written, the service has it: an answer that comes late, never, or cannot
// be read is logged as what it was, never sent again, and the service is not started.
TEST_F(Dashboard, a_toggle_the_service_took_is_never_sent_twice_and_the_log_says_what_became_of_it) {
    struct Row {
        const char* name;
        std::chrono::milliseconds delay;
        Json reply;
        std::string logged;
    };
    // The client gives up after 400 ms. The 700 ms and 2000 ms delays both exceed it and log the
    // time-out; a reply that is not JSON and an empty reply both log the unreadable-answer text.
    const std::string timed_out = "dictation toggle sent, no answer from the service within the time limit";
    const std::string unreadable = "dictation toggle sent, the connection closed without a readable answer: ";
    const Row rows[] = {
        {"an answer after the client's time-out", 700ms, {{"ok", true}}, timed_out},
        {"no answer at all while the client waits", 2000ms, {{"ok", true}}, timed_out},
        {"an answer that is not JSON", 0ms, "not json\n", unreadable + "invalid service answer: "},
        {"the connection closed without a word", 0ms, "", unreadable + "invalid service answer: "},
    };
    profile.programs.add("systemctl");
    profile.client_timeout = 400ms;
    profile.start_service();
    auto window = profile.window();
    window->toggle_retry_interval = 20ms;
    const fs::path log_file = profile_paths().log_file;
    int toggles = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the log bytes written after this point are searched, so an earlier row's line
        // cannot satisfy this row.
        const size_t logged_before = fs::exists(log_file) ? fs::file_size(log_file) : 0;
        profile.set_toggle_delay(row.delay);
        profile.set_toggle_reply(row.reply);
        window->dictate_button->click();
        ASSERT_TRUE(series_over(*window));
        // Waits past the delay so a late answer has arrived before the toggles are counted. A
        // resend would then show up in the count.
        process_events_for(row.delay + 500ms);
        // The count is cumulative across rows, so each press must add exactly one toggle.
        EXPECT_EQ(profile.count("toggle"), ++toggles) << "one press, one toggle";
        EXPECT_TRUE(profile.programs.calls("systemctl").empty());
        const std::string logged = read_file(log_file).substr(logged_before);
        EXPECT_NE(logged.find(row.logged), std::string::npos) << logged;
        // The service took the request: the client's "not started" is not what happened.
        EXPECT_EQ(logged.find("n'est pas d\u00e9marr\u00e9"), std::string::npos) << logged;
    }
}

TEST_F(Dashboard, an_error_that_escapes_a_handler_is_logged_and_the_window_goes_on) {
    auto context = profile.context();
    // Starting the daemon throws, and no service is running, so the first attempt fails and the
    // start throws inside the click handler.
    context.start_daemon = [] { throw RuntimeError("no way to start it"); };
    auto window = std::make_unique<gui::ParlomoWindow>(context);
    window->dictate_button->click();
    // After the exception the series must still end with no retries left, rather than stay armed.
    ASSERT_TRUE(series_over(*window)) << "no further attempt is armed";
    process_events_for(100ms);
    EXPECT_EQ(window->_toggle_retries_left, 0);
    const std::string log_text = read_file(profile_paths().log_file);
    EXPECT_NE(log_text.find("window action failed: toggle: no way to start it"), std::string::npos) << log_text;
    // The window still follows the service.
    profile.start_service();
    profile.set_status({{"status_code", "dictating"}, {"recording", true}});
    // A status of "dictating" must reach the label, proving that polling survived the exception.
    ASSERT_TRUE(process_events_until([&] {
        return window->status_label->text().toStdString() == en("overlay.status.dictation-active");
    }, 3s));
    window->dictate_button->click();
    ASSERT_TRUE(series_over(*window));
    EXPECT_EQ(profile.count("toggle"), 1);
}

// The history button opens the history window: history_dialog_test.cpp.
TEST_F(Dashboard, the_history_and_preferences_buttons_and_the_preferences_page) {
    profile.start_service();
    auto window = profile.window();
    MessageBoxes boxes;
    EXPECT_EQ(window->stack->currentWidget(), window->dashboard);
    // The preferences button opens the preferences page.
    window->settings_button->click();
    EXPECT_EQ(window->stack->currentWidget(), window->preferences);
    // The buttons show glyphs only. Their tooltip and accessible name carry the translated words.
    EXPECT_EQ(window->history_button->text(), "▤");
    EXPECT_EQ(window->settings_button->text(), "⚙");
    EXPECT_EQ(window->history_button->toolTip().toStdString(), en("overlay.button.history"));
    EXPECT_EQ(window->settings_button->accessibleName().toStdString(), en("settings.window.title"));
}

}  // namespace
}  // namespace parlomo::testing
