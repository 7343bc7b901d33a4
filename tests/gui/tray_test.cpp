// The tray icon and its menu: Show, Dictate, History, Quit.
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include "gui/linux_gui.h"
#include "gui_test_support.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts from English settings and a running service, so expected texts come from the
// English catalogue and the window has something to poll from its first moment.
class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        profile.write_settings(R"({"ui_language": "en"})");
        profile.start_service();
    }
    GuiProfile profile;
};

TEST_F(Tray, the_menu_holds_show_dictate_history_a_separator_and_quit) {
    auto window = profile.window();
    EXPECT_TRUE(window->tray->isVisible()) << "shown whether or not the desktop has a tray";
    EXPECT_EQ(window->tray->contextMenu(), window->tray_menu.get());
    EXPECT_TRUE(window->tray->toolTip().isEmpty());
    const auto actions = window->tray_menu->actions();
    // Asserted rather than expected, so the indexing below never runs past a list of another
    // length.
    ASSERT_EQ(actions.size(), 5);
    EXPECT_EQ(actions[0], window->tray_show);
    EXPECT_EQ(actions[1], window->tray_dictate);
    EXPECT_EQ(actions[2], window->tray_history);
    EXPECT_TRUE(actions[3]->isSeparator());
    EXPECT_EQ(actions[4], window->tray_quit);
    EXPECT_EQ(window->tray_show->text().toStdString(), en("tray.show"));
    EXPECT_EQ(window->tray_dictate->text().toStdString(), en("overlay.button.dictate"));
    EXPECT_EQ(window->tray_history->text().toStdString(), en("tray.history"));
    EXPECT_EQ(window->tray_quit->text().toStdString(), en("tray.quit"));
}

// A running dictation turns the dashboard button into a stop button, but the tray entry keeps its
// Dictate text. Triggering the entry still sends exactly one toggle request to the service.
TEST_F(Tray, the_dictate_entry_keeps_its_text_while_a_dictation_runs) {
    auto window = profile.window();
    profile.set_status({{"status_code", "dictating"}, {"recording", true}});
    // One poll applies the dictating status to the window; without it the button would still show
    // its idle text.
    poll(*window);
    EXPECT_EQ(window->dictate_button->text().toStdString(), en("overlay.button.stop-dictation"));
    EXPECT_EQ(window->tray_dictate->text().toStdString(), en("overlay.button.dictate"));
    window->tray_dictate->trigger();
    // Runs the event loop until the service has counted one toggle request; the expectation fails
    // if that never happens.
    EXPECT_TRUE(process_events_until([&] { return profile.count("toggle") == 1; }));
}

TEST_F(Tray, a_plain_click_shows_the_dashboard_and_other_clicks_change_nothing) {
    struct Row {
        QSystemTrayIcon::ActivationReason reason;
        bool shows;
    };
    // Only Trigger, a plain single click, shows the window on the dashboard; every other reason
    // leaves it hidden and on the page it was on.
    const Row rows[] = {{QSystemTrayIcon::Trigger, true},
                        {QSystemTrayIcon::DoubleClick, false},
                        {QSystemTrayIcon::MiddleClick, false},
                        {QSystemTrayIcon::Context, false},
                        {QSystemTrayIcon::Unknown, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        // A fresh window for each row, so a show in one row cannot make a later row look shown.
        auto window = profile.window();
        // Starts on the second page, so a show can be seen switching back to the dashboard and a
        // non-show can be seen leaving it alone.
        window->stack->setCurrentIndex(1);
        // The signal is emitted directly, as the platform would on a click, so no real tray is
        // needed.
        emit window->tray->activated(row.reason);
        EXPECT_EQ(window->isVisible(), row.shows);
        EXPECT_EQ(window->stack->currentWidget() == window->dashboard, row.shows);
    }
}

// Show does more than make the window visible: even on a window already shown it returns to the
// dashboard.
TEST_F(Tray, show_on_a_visible_window_switches_it_to_the_dashboard) {
    auto window = profile.window();
    window->show();
    window->stack->setCurrentIndex(1);
    window->tray_show->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->stack->currentWidget(), window->dashboard);
}

TEST_F(Tray, quit_from_the_menu_while_hidden_ends_the_program_without_showing_the_window) {
    bool shown_again = false;
    // The window exists only once run_gui has built it, so the timer looks for it among the
    // top-level widgets 200 ms into the loop.
    QTimer::singleShot(200, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = dynamic_cast<gui::ParlomoWindow*>(widget)) {
                // Forces the tray to count as available, so the close below hides the window
                // instead of ending the program.
                window->tray_available = [] { return true; };
                window->close();  // hidden to the tray
                // The second timer is parented to the window, so it is dropped if the window goes
                // first; 100 ms later it quits through the tray menu while the window is hidden.
                QTimer::singleShot(100, window, [window, &shown_again] {
                    window->tray_quit->trigger();
                    // Read right after the quit: quitting must not bring the window back before
                    // the program ends.
                    shown_again = window->isVisible();
                });
            }
        }
    });
    // Ends the loop after five seconds if the quit fails to, so a failure shows up as a wrong
    // status rather than a hang.
    LoopWatchdog watchdog(std::chrono::milliseconds(5000));
    EXPECT_EQ(gui::run_gui(profile.context(), false), 0);
    EXPECT_FALSE(shown_again);
    // Quitting ends only the window program: no quit request reaches the service.
    EXPECT_EQ(profile.count("quit"), 0);
}

}  // namespace
}  // namespace parlomo::testing
