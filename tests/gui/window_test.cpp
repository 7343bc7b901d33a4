// The application start, the style sheet, the main window's construction, its page builders,
// help boxes, text refresh, and what closing and quitting do.
#include <QCheckBox>
#include <QClipboard>
#include <QColor>
#include <QDoubleSpinBox>
#include <QComboBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include <algorithm>
#include <csignal>
#include <set>

#include "core/interrupt.h"
#include "gui/linux_gui.h"
#include "gui_test_support.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;

// A fresh translator for each call, giving a key's text in the given language to compare against
// the window's texts.
std::string text_in(const std::string& language, const std::string& key) { return Translator(language).text(key); }

class Window : public ::testing::Test {
protected:
    // French settings, so the window's texts can be told apart from English defaults.
    void SetUp() override {
        profile.write_settings(R"({"ui_language": "fr"})");
        profile.start_service();
    }
    GuiProfile profile;
};

// With its smoke-test flag, run_gui shows the window, ends on its own between 900 ms and 5 s, and
// returns 0. It reuses the existing application object, giving it the program's name, its
// organization and the two style sheets joined.
TEST_F(Window, run_gui_styles_the_one_application_and_the_smoke_test_quits_by_itself) {
    QApplication& application = offscreen_application();
    // Each setting is first given the value opposite to what run_gui should leave, so every check
    // below shows run_gui changed it.
    application.setApplicationName("other");
    application.setQuitOnLastWindowClosed(true);
    application.setStyleSheet("");

    QStringList seen_titles;
    bool visible = false;
    // At 300 ms the loop is running; the timer records the title of every ParlomoWindow, and
    // exactly one is expected.
    QTimer::singleShot(300, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = dynamic_cast<gui::ParlomoWindow*>(widget)) {
                seen_titles << window->windowTitle();
                visible = window->isVisible();
            }
        }
    });
    auto started = std::chrono::steady_clock::now();
    const int status = gui::run_gui(profile.context(), true);
    auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(status, 0);
    // The smoke test waits 900 ms after the window shows, so a quicker return means it ended
    // early.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(seen_titles, QStringList{"Parlomo"});
    EXPECT_TRUE(visible);
    // The same application object, given the window road's identity and look.
    EXPECT_EQ(QCoreApplication::instance(), &application);
    EXPECT_EQ(application.applicationName(), "Parlomo");
    EXPECT_EQ(application.organizationName(), "Orvalen");
    EXPECT_FALSE(application.quitOnLastWindowClosed());
    EXPECT_EQ(application.styleSheet(), QString::fromUtf8(gui::STYLE) + QString::fromUtf8(gui::STYLE_REPAIRS));
    // Built and polled as in a normal start.
    EXPECT_GE(profile.count("status"), 1);
}

TEST_F(Window, ctrl_c_in_the_terminal_ends_the_window_as_an_interrupt) {
    install_interrupt_handler();
    // SIGINT is raised from inside the running loop, as Ctrl+C in the terminal would raise it.
    QTimer::singleShot(300, [] { ::raise(SIGINT); });
    LoopWatchdog watchdog(std::chrono::milliseconds(5000));
    auto started = std::chrono::steady_clock::now();
    // The interrupt comes out of run_gui as an Interrupted exception, not as a return status.
    EXPECT_THROW(gui::run_gui(profile.context(), false), Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Resets the interrupt state so later tests do not see this one.
    clear_interrupt();
}

// A service that reports an error from the start, or takes requests and never answers: the
// smoke test still ends 900 ms after the window shows, a box it opened closing with it.
TEST_F(Window, the_smoke_test_ends_after_900_ms_whatever_the_service_reports) {
    // The service reports an error from the first poll, with a detail for the window to show.
    profile.set_status({{"status_code", "error"}, {"status_detail", "échec de la dictée précédente"}});
    {
        SCOPED_TRACE("an error");
        // A watchdog in case a box held the loop; it ends nested loops too.
        LoopWatchdog watchdog(std::chrono::milliseconds(6000));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(gui::run_gui(profile.context(), true), 0);
        // 900 ms plus a margin: a box the error opened must not hold the smoke test past its end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
        // Nothing modal is left once run_gui returns.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    // The normal service is stopped so the silent one can take its socket.
    profile.stop_service();
    {
        SCOPED_TRACE("a silent service");
        // A shorter client timeout, so each request to the silent service gives up within a
        // second.
        profile.client_timeout = 1000ms;
        // Accepts requests on the profile's socket and never answers them.
        FakeService silent(profile.socket, FakeService::Mode::Silent);
        LoopWatchdog watchdog(std::chrono::milliseconds(6000));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(gui::run_gui(profile.context(), true), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    }
}

TEST_F(Window, ctrl_c_ends_the_window_while_a_warning_box_is_open) {
    profile.set_status({{"status_code", "error"}, {"status_detail", "panne"}});
    install_interrupt_handler();
    bool box_was_open = false;
    // 700 ms leaves time for the first poll to report the error and the warning box to open; the
    // timer records whether the box is up, then raises SIGINT from inside the box's loop.
    QTimer::singleShot(700, [&] {
        box_was_open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        ::raise(SIGINT);
    });
    LoopWatchdog watchdog(std::chrono::milliseconds(6000));
    std::chrono::steady_clock::duration took{};
    auto started = std::chrono::steady_clock::now();
    try {
        gui::run_gui(profile.context(), false);
        // Reaching this line means run_gui returned normally instead of throwing.
        ADD_FAILURE() << "run_gui returned without the interrupt";
    } catch (const Interrupted&) {
        took = std::chrono::steady_clock::now() - started;
    }
    clear_interrupt();
    EXPECT_TRUE(box_was_open);
    // took stays zero when nothing was thrown; the ADD_FAILURE above reports that case.
    EXPECT_LT(took, 1700ms) << "within a second of Ctrl+C";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// STYLE is a line feed, then 20 one-line rules, each ending in " }" and a line feed. Dropping the
// first and last characters leaves just the rules to split: "\na { x }\nb { y }\n" gives "a { x }"
// and "b { y }".
TEST_F(Window, the_style_sheet_is_twenty_rules_after_a_line_feed) {
    const QString style = QString::fromUtf8(gui::STYLE);
    ASSERT_TRUE(style.startsWith('\n'));
    ASSERT_TRUE(style.endsWith("}\n"));
    const QStringList rules = style.mid(1).chopped(1).split('\n');
    EXPECT_EQ(rules.size(), 20);
    for (const auto& rule : rules) EXPECT_TRUE(rule.endsWith(" }")) << rule.toStdString();
}

// STYLE_REPAIRS has no leading line feed; each of its lines is one rule, and every image it names
// in url() must load.
TEST_F(Window, the_repairs_of_the_look_follow_the_twenty_rules_and_find_their_images) {
    const QString repairs = QString::fromUtf8(gui::STYLE_REPAIRS);
    ASSERT_TRUE(repairs.endsWith("}\n"));
    for (const auto& rule : repairs.chopped(1).split('\n')) {
        EXPECT_TRUE(rule.endsWith(" }")) << rule.toStdString();
        for (qsizetype at = rule.indexOf("url("); at >= 0; at = rule.indexOf("url(", at + 1)) {
            // Takes the text between "url(" and the next parenthesis: in "url(:/a.png)" the match
            // is at 0, the parenthesis at 11, and the length is 11 − 0 − 4 = 7, giving ":/a.png".
            const QString image = rule.mid(at + 4, rule.indexOf(')', at) - at - 4);
            EXPECT_FALSE(QImage(image).isNull()) << image.toStdString();
        }
    }
}

// The colour of the pixel at `at` of `widget` as it draws itself.
QColor pixel(QWidget* widget, QPoint at) { return widget->grab().toImage().pixelColor(at); }

// Pixels of `area` of `widget` close to `color`: how much of it a drawing in that colour covers.
int pixels_like(QWidget* widget, QRect area, QColor color) {
    // grab renders the widget with its children, as it draws itself.
    const QImage image = widget->grab().toImage();
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts when its red, green and blue differences add up to less than 60.
            // Against #0b1736 (11, 23, 54), a pixel of (20, 30, 60) differs by 9 + 7 + 6 = 22 and
            // counts.
            n += std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) +
                     std::abs(c.blue() - color.blue()) <
                 60;
        }
    }
    return n;
}

// Checks by sampling pixels: captions on white cards, disabled controls drawn differently from
// enabled ones, and arrows drawn in the muted colour.
TEST_F(Window, captions_sit_on_their_card_disabled_controls_look_disabled_and_arrows_are_drawn) {
    offscreen_application();
    // Gives the offscreen application the window program's look before the window is built.
    gui::prepare_application();
    auto window = profile.window();
    window->show();
    window->_show_preferences();
    QApplication::processEvents();
    const QColor white("#ffffff");

    // The brand and every caption of a card on white, not in a pale box of the page's colour.
    auto header = window->dashboard->findChild<QFrame*>("header");
    auto* brand = header->findChild<QLabel*>("brand");
    // Geometry is relative to the parent, so the point falls one pixel inside the brand, in the
    // header's own coordinates.
    EXPECT_EQ(pixel(header, brand->geometry().topLeft() + QPoint(1, 1)), white);
    QWidget* const captions[] = {window->dictation_label, window->silence_label, window->silence_unit,
                                 window->audio_hint,      window->keep_audio,    window->silence_enabled};
    for (QWidget* caption : captions) {
        SCOPED_TRACE(caption->metaObject()->className());
        // Every caption is expected directly on a frame named "card", whose white is what the
        // sample must show.
        auto* card = qobject_cast<QFrame*>(caption->parentWidget());
        ASSERT_EQ(card->objectName(), "card");
        const QRect where = caption->geometry();
        // The right end of the caption's own area, past its text.
        EXPECT_EQ(pixel(card, QPoint(where.right() - 1, where.top() + 1)), white);
    }

    // The engine choice, disabled, reads as such; so do the history window's buttons with
    // nothing to act on, beside its Close.
    auto* engine = window->engine_combo;
    ASSERT_FALSE(engine->isEnabled());
    // Half-way across and three pixels down, inside the control's top edge; the same point is
    // sampled on the enabled dictation choice.
    const QPoint inside(engine->width() / 2, 3);
    EXPECT_NE(pixel(engine, inside), pixel(window->dictation_combo, inside));

    // A bare widget outside the window, still drawn under the application's sheet, stands in for
    // the history window's row of buttons.
    QWidget buttons;
    auto* layout = new QHBoxLayout(&buttons);
    auto* enabled = new QPushButton("Close");
    auto* disabled = new QPushButton("Copy");
    disabled->setEnabled(false);
    layout->addWidget(enabled);
    layout->addWidget(disabled);
    buttons.show();
    QApplication::processEvents();
    EXPECT_NE(pixel(disabled, QPoint(4, disabled->height() / 2)), pixel(enabled, QPoint(4, enabled->height() / 2)));
    // Its text is pale: no pixel as dark as an enabled button's text.
    const QRect text_area(6, 4, disabled->width() - 12, disabled->height() - 8);
    // The enabled button must show dark text here, so the disabled button's zero count cannot come
    // from an area that misses the text.
    EXPECT_GT(pixels_like(enabled, text_area, QColor("#0b1736")), 5);
    EXPECT_EQ(pixels_like(disabled, text_area, QColor("#0b1736")), 0);

    // Combo and spin boxes draw their arrows, in the muted text colour.
    const QColor arrow("#60708e");
    for (QComboBox* combo : {window->dictation_combo, window->microphone_combo}) {
        // The drop-down area is the combo's rightmost 34 px, where at least 8 pixels must be near
        // the arrow colour.
        const QRect drop_down(combo->width() - 34, 0, 34, combo->height());
        EXPECT_GE(pixels_like(combo, drop_down, arrow), 8) << "the drop-down arrow";
    }
    auto* spin = window->silence_seconds;
    const QRect up(spin->width() - 28, 0, 28, spin->height() / 2);
    // The spin box's rightmost 28 px are split into halves; the lower half takes the remainder, so
    // on a height of 31 the up half is 15 px and the down half 16.
    const QRect down(spin->width() - 28, spin->height() / 2, 28, spin->height() - spin->height() / 2);
    EXPECT_GE(pixels_like(spin, up, arrow), 6) << "the up arrow";
    EXPECT_GE(pixels_like(spin, down, arrow), 6) << "the down arrow";
}

// Scroll bars draw a flat handle in the sheet's colours, with no arrows and none of the bevels
// of Qt's old fallback (dark shadows, arrow glyphs): the preferences page's and a list's, as in
// the history window.
TEST_F(Window, scroll_bars_are_flat_like_the_rest_of_the_sheet) {
    auto window = profile.window();
    window->show();
    window->_show_preferences();
    QListWidget list;
    // 200 items in a list 200 px high are enough to make its vertical bar show.
    for (int i = 0; i < 200; ++i) list.addItem(QString::number(i));
    list.resize(300, 200);
    list.show();
    QApplication::processEvents();
    auto* page = window->preferences->findChild<QScrollArea*>();
    ASSERT_NE(page, nullptr);
    const struct Row {
        const char* name;
        QScrollBar* bar;
    } rows[] = {{"preferences page", page->verticalScrollBar()}, {"list", list.verticalScrollBar()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.bar->isVisible());
        // As it shows on its window: the bar itself lets its background through.
        QWidget* top = row.bar->window();
        // Grabbed from the top window at the bar's place, so whatever the bar leaves transparent
        // shows the background under it.
        const QImage image = top->grab(QRect(row.bar->mapTo(top, QPoint(0, 0)), row.bar->size())).toImage();
        int darkest = 255;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The darkest channel anywhere on the bar; a bevel shadow or an arrow glyph would
                // fall below 190.
                darkest = std::min({darkest, c.red(), c.green(), c.blue()});
            }
        }
        EXPECT_GE(darkest, 190) << "no bevel shadow or arrow";
        // The handle, at the top of a page scrolled to the top.
        int handle = 0;
        for (int y = 0; y < std::min(40, image.height()); ++y) {
            // Counts pixels of exactly the handle colour in the top 40 rows, where the handle sits
            // while the page is scrolled to the top.
            for (int x = 0; x < image.width(); ++x) handle += image.pixelColor(x, y) == QColor("#cfd9e8");
        }
        EXPECT_GE(handle, 40);
    }
}

// run_gui sets the style sheet once the window is built, which is much quicker than building
// under it: the window must look exactly as one built under the sheet, on both pages and with
// every card of the preferences shown.
TEST_F(Window, a_window_styled_once_built_looks_like_one_built_under_the_sheet) {
    QApplication& application = offscreen_application();
    struct Look {
        std::vector<QImage> pages;
        std::vector<std::string> geometries;  // class, name, geometry of each widget
    };
    // Brings each window to the same settled state before capturing it: microphones listed,
    // polling stopped, the pending status answered. It then grabs three images and records the
    // class, object name and geometry of every visible widget.
    auto look_of = [](gui::ParlomoWindow& window) {
        EXPECT_TRUE(wait_for_microphones(window));
        window.poller->stop();
        EXPECT_TRUE(process_events_until([&] { return !window._status_pending; }));
        window.show();
        QApplication::processEvents();
        Look look;
        look.pages.push_back(window.grab().toImage());
        window._show_preferences();
        QApplication::processEvents();
        look.pages.push_back(window.grab().toImage());
        // The cards that the role and the engine hide are laid out only once they show.
        for (QFrame* card : window.preferences->findChildren<QFrame*>("card")) card->show();
        QApplication::processEvents();
        look.pages.push_back(window.grab().toImage());
        for (QWidget* widget : window.findChildren<QWidget*>()) {
            if (!widget->isVisible()) continue;
            const QRect at = widget->geometry();
            look.geometries.push_back(std::string(widget->metaObject()->className()) + " '" +
                                      widget->objectName().toStdString() + "' " + std::to_string(at.x()) + "," +
                                      std::to_string(at.y()) + " " + std::to_string(at.width()) + "x" +
                                      std::to_string(at.height()));
        }
        return look;
    };
    // The first window must be built under an existing sheet for the comparison to mean anything.
    ASSERT_FALSE(application.styleSheet().isEmpty());
    auto under_sheet = profile.window();
    const Look built_under = look_of(*under_sheet);
    // The first window is destroyed before the second is built.
    under_sheet.reset();

    // The second window is built with no sheet, and the sheet is applied only once it exists, as
    // run_gui does.
    application.setStyleSheet("");
    auto unstyled = profile.window();
    gui::apply_style_sheet(application);
    const Look styled_after = look_of(*unstyled);

    // Geometries are compared one by one in findChildren order, after the counts agree.
    ASSERT_EQ(styled_after.geometries.size(), built_under.geometries.size());
    for (std::size_t i = 0; i < built_under.geometries.size(); ++i) {
        EXPECT_EQ(styled_after.geometries[i], built_under.geometries[i]) << "widget " << i;
    }
    ASSERT_EQ(styled_after.pages.size(), 3u);
    for (std::size_t page = 0; page < 3; ++page) {
        SCOPED_TRACE(page == 0 ? "dashboard" : page == 1 ? "preferences" : "preferences, every card shown");
        EXPECT_EQ(styled_after.pages[page].size(), built_under.pages[page].size());
        // QImage equality compares every pixel, so any difference in drawing fails the page.
        EXPECT_TRUE(styled_after.pages[page] == built_under.pages[page]);
    }
}

TEST_F(Window, widgets_take_their_look_from_their_object_name) {
    auto window = profile.window();
    window->show();
    auto* help_caption = new QLabel("caption");
    // A field with a help key adds its help button to help_buttons, where the test picks it up as
    // the last entry.
    QFrame* card = window->_field(help_caption, new QLineEdit, "overlay.help.mode");
    // _field returns a frame without a parent; placing it on the dashboard gives it the window's
    // look before it is polished.
    card->setParent(window->dashboard);
    card->show();
    auto* help = std::get<0>(window->help_buttons.back());
    help->ensurePolished();
    // Fixed at 22 px inside its 1 px border.
    EXPECT_EQ(help->minimumSize(), QSize(24, 24));
    EXPECT_EQ(help->maximumSize(), QSize(24, 24));
    window->dictate_button->ensurePolished();
    EXPECT_EQ(window->dictate_button->font().pixelSize(), 22);
    window->timer_label->ensurePolished();
    EXPECT_EQ(window->timer_label->font().pixelSize(), 22);
    window->status_label->ensurePolished();
    EXPECT_EQ(window->status_label->font().pixelSize(), 18);
    window->history_button->ensurePolished();
    EXPECT_EQ(window->history_button->font().pixelSize(), 20);
    // An object name on a widget of another type gives no look.
    QPushButton named_like_a_label("x", window.get());
    named_like_a_label.setObjectName("brand");
    named_like_a_label.ensurePolished();
    // Looks select on widget type as well as object name: a push button named "brand" keeps the
    // default 14 px font.
    EXPECT_EQ(named_like_a_label.font().pixelSize(), 14);
}

// The constructor leaves the window hidden, with the dashboard current and French texts already in
// place. The first poll is done, and polling continues every 300 ms.
TEST_F(Window, the_constructor_builds_the_window_and_fills_the_dashboard_before_it_shows) {
    auto window = profile.window();
    EXPECT_EQ(window->windowTitle(), "Parlomo");
    EXPECT_EQ(window->minimumSize(), QSize(720, 520));
    EXPECT_EQ(window->size(), QSize(820, 610));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->centralWidget(), window->stack);
    EXPECT_EQ(window->stack->count(), 2);
    EXPECT_EQ(window->stack->widget(0), window->dashboard);
    EXPECT_EQ(window->stack->currentWidget(), window->dashboard);
    EXPECT_EQ(window->objectName(), "");
    // Texts in the settings' language, the first poll done.
    EXPECT_EQ(window->tray_show->text().toStdString(), text_in("fr", "tray.show"));
    EXPECT_EQ(window->status_label->text().toStdString(), text_in("fr", "overlay.status.ready"));
    EXPECT_GE(profile.count("status"), 1);
    EXPECT_TRUE(window->poller->isActive());
    EXPECT_EQ(window->poller->interval(), 300);
    // Initial shared state.
    EXPECT_FALSE(window->allow_close);
    EXPECT_EQ(window->last_error_signature, "");
    EXPECT_EQ(window->_client_engine_selection, "cloud");
    EXPECT_EQ(window->saved_language, "fr");
    EXPECT_EQ(window->history_store->path, (profile.data / "history.sqlite3").string());
    // The history store knows its database path but does not create the file until it is first
    // used.
    EXPECT_FALSE(fs::exists(profile.data / "history.sqlite3")) << "the store opens the database only when used";
}

// The icon is taken only from a regular file; a directory or a missing path gives no icon and no
// message box.
TEST_F(Window, the_icon_comes_from_a_regular_file_only) {
    QImage logo(16, 16, QImage::Format_ARGB32);
    logo.fill(Qt::blue);
    ASSERT_TRUE(logo.save(QString::fromStdString((profile.dir / "logo.png").string())));
    fs::create_directories(profile.dir / "a-directory.png");
    struct Row {
        const char* name;
        fs::path icon;
        bool has_icon;
    };
    const Row rows[] = {{"regular file", profile.dir / "logo.png", true},
                        {"directory", profile.dir / "a-directory.png", false},
                        {"missing", profile.dir / "missing.png", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto context = profile.context();
        context.icon_path = row.icon;
        MessageBoxes boxes;
        gui::ParlomoWindow window(context);
        EXPECT_EQ(!window.windowIcon().isNull(), row.has_icon);
        EXPECT_TRUE(boxes.seen.empty());
    }
}

TEST_F(Window, a_catalogue_that_cannot_load_fails_the_construction) {
    profile.write_settings(R"({"ui_language": "de"})");
    // German settings with a context that cannot load a German catalogue make the constructor
    // throw, instead of building a window without texts.
    EXPECT_THROW(profile.window(), RuntimeError);
}

TEST_F(Window, header_and_field_builders) {
    auto window = profile.window();
    // Only the preferences page's header has a back button; a header without one leaves it.
    QPushButton* page_back = window->preferences_back_button;
    ASSERT_NE(page_back, nullptr);
    // Owned here, since the header frame has no parent; a header without a back button leaves the
    // recorded one unchanged.
    std::unique_ptr<QFrame> plain(window->_header().first);
    EXPECT_EQ(window->preferences_back_button, page_back);

    // With a back button, the new header replaces the recorded button with its own.
    auto [header, row] = window->_header(true);
    std::unique_ptr<QFrame> owned(header);
    EXPECT_EQ(header->objectName(), "header");
    // The header row holds the back button, the brand and a trailing spacer, with 24 px margins at
    // the sides and 16 px at the top and bottom.
    EXPECT_EQ(row->contentsMargins(), QMargins(24, 16, 24, 16));
    ASSERT_EQ(row->count(), 3);
    auto* back = qobject_cast<QPushButton*>(row->itemAt(0)->widget());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back, window->preferences_back_button);
    EXPECT_EQ(back->text(), "‹");
    EXPECT_EQ(back->objectName(), "icon");
    auto* brand = qobject_cast<QLabel*>(row->itemAt(1)->widget());
    ASSERT_NE(brand, nullptr);
    EXPECT_EQ(brand->text(), "Parlomo");
    EXPECT_EQ(brand->objectName(), "brand");
    EXPECT_NE(row->itemAt(2)->spacerItem(), nullptr);
    // The back button leads to the dashboard; its texts come with refresh_texts.
    window->stack->setCurrentIndex(1);
    back->click();
    EXPECT_EQ(window->stack->currentWidget(), window->dashboard);
    window->refresh_texts();
    // The back button takes the Show text as its tooltip and accessible name, set only by
    // refresh_texts.
    EXPECT_EQ(back->toolTip().toStdString(), text_in("fr", "tray.show"));
    EXPECT_EQ(back->accessibleName().toStdString(), text_in("fr", "tray.show"));

    // Counted first, so a field with a key must add exactly one help entry and a field without a
    // key none.
    const size_t helps = window->help_buttons.size();
    // An empty key gives a card with only the caption and a spacer; a real key adds a help button
    // after the spacer.
    for (const std::string key : {"", "overlay.help.mode"}) {
        SCOPED_TRACE(key);
        auto* caption = new QLabel("Mode");
        auto* control = new QLineEdit;
        std::unique_ptr<QFrame> card(window->_field(caption, control, key));
        EXPECT_EQ(card->objectName(), "card");
        auto* column = qobject_cast<QVBoxLayout*>(card->layout());
        ASSERT_NE(column, nullptr);
        ASSERT_EQ(column->count(), 2);
        auto* captions = qobject_cast<QHBoxLayout*>(column->itemAt(0)->layout());
        ASSERT_NE(captions, nullptr);
        EXPECT_EQ(captions->itemAt(0)->widget(), caption);
        EXPECT_NE(captions->itemAt(1)->spacerItem(), nullptr);
        EXPECT_EQ(column->itemAt(1)->widget(), control);
        EXPECT_EQ(caption->text(), "Mode") << "the caption's text is refresh_texts' matter";
        if (key.empty()) {
            EXPECT_EQ(captions->count(), 2);
            EXPECT_EQ(window->help_buttons.size(), helps);
        } else {
            ASSERT_EQ(captions->count(), 3);
            auto* help = qobject_cast<QPushButton*>(captions->itemAt(2)->widget());
            ASSERT_NE(help, nullptr);
            EXPECT_EQ(help->text(), "?");
            EXPECT_EQ(help->objectName(), "help");
            EXPECT_EQ(help->toolTip().toStdString(), text_in("fr", key));
            ASSERT_EQ(window->help_buttons.size(), helps + 1);
            // Each entry records the help button, its caption and its key, which refresh_texts
            // uses to redo the button's texts.
            EXPECT_EQ(window->help_buttons.back(), std::make_tuple(help, caption, key));

            MessageBoxes boxes;
            // A click shows the key's text in an information box owned by the window, titled with
            // the error title.
            help->click();
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information);
            EXPECT_EQ(boxes.seen[0].title.toStdString(), text_in("fr", "error.title"));
            EXPECT_EQ(boxes.seen[0].text.toStdString(), text_in("fr", key));
            EXPECT_EQ(boxes.seen[0].parent, window.get());
        }
    }
}

// refresh_texts redoes tooltips, accessible names and menu texts in the current translator's
// language and keeps the product name as the title. The polled status text changes only at the
// next poll.
TEST_F(Window, refresh_texts_follows_a_new_language_and_leaves_the_product_name) {
    auto window = profile.window();
    auto* caption = new QLabel;
    std::unique_ptr<QFrame> card(window->_field(caption, new QLineEdit, "overlay.help.shortcut"));
    auto* help = std::get<0>(window->help_buttons.back());
    // The caption's text is set first, because the help button's accessible name is built from it.
    caption->setText("Raccourci");
    window->refresh_texts();
    EXPECT_EQ(help->accessibleName().toStdString(), Translator("fr").text("overlay.help.accessible-name", "Raccourci"));

    window->translator = std::make_unique<Translator>("en");
    caption->setText("Shortcut");
    window->refresh_texts();
    EXPECT_EQ(help->toolTip().toStdString(), text_in("en", "overlay.help.shortcut"));
    EXPECT_EQ(help->accessibleName().toStdString(), Translator("en").text("overlay.help.accessible-name", "Shortcut"));
    EXPECT_EQ(window->history_button->toolTip().toStdString(), text_in("en", "overlay.button.history"));
    EXPECT_EQ(window->tray_quit->text().toStdString(), text_in("en", "tray.quit"));
    EXPECT_EQ(window->windowTitle(), "Parlomo");
    // The polled texts follow at the next poll.
    EXPECT_EQ(window->status_label->text().toStdString(), text_in("fr", "overlay.status.ready"));
    poll(*window);
    EXPECT_EQ(window->status_label->text().toStdString(), text_in("en", "overlay.status.ready"));
}

// ---------------------------------------------------------------------------------------
// Closing and quitting

TEST_F(Window, closing_hides_to_a_usable_tray_and_otherwise_ends_the_window) {
    struct Row {
        const char* name;
        bool tray_visible;
        bool tray_available;
        bool allow_close;
        bool accepted;
        bool quits;  // allow_close set by the close itself
    };
    // A close only hides when the tray icon is shown, the desktop has a tray and no quit came
    // first; every other close is accepted. An accepted close that was not already allowed sets
    // allow_close and hides the tray icon.
    const Row rows[] = {
        {"tray shown on a desktop with a tray", true, true, false, false, false},
        {"desktop without a tray", true, false, false, true, true},
        {"tray icon hidden", false, true, false, true, true},
        {"after quit", false, true, true, true, false},
        {"after quit, tray still shown", true, true, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto window = profile.window();
        // The lambda holds a reference to the row, which outlives the window built in the same
        // iteration.
        window->tray_available = [&row] { return row.tray_available; };
        window->tray->setVisible(row.tray_visible);
        window->allow_close = row.allow_close;
        window->show();
        window->stack->setCurrentIndex(1);
        // The poll count before the close, to show that polling goes on while the window is
        // hidden.
        const int polls = profile.count("status");

        QCloseEvent event;
        QApplication::sendEvent(window.get(), &event);
        EXPECT_EQ(event.isAccepted(), row.accepted);
        if (!row.accepted) {
            EXPECT_FALSE(window->isVisible());
            // The poll goes on while the window is hidden; Show brings it back on the dashboard.
            process_events_for(400ms);
            EXPECT_GT(profile.count("status"), polls);
            window->tray_show->trigger();
            EXPECT_TRUE(window->isVisible());
            EXPECT_EQ(window->stack->currentWidget(), window->dashboard);
        }
        if (row.quits) {
            EXPECT_TRUE(window->allow_close);
            EXPECT_FALSE(window->tray->isVisible());
        }
        // No row of the table sends a quit request to the service.
        EXPECT_EQ(profile.count("quit"), 0) << "the service goes on running";
    }
}

TEST_F(Window, closing_without_a_tray_ends_run_gui_with_status_zero) {
    // At 200 ms the loop is running; closing with no tray available must end run_gui.
    QTimer::singleShot(200, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = dynamic_cast<gui::ParlomoWindow*>(widget)) {
                window->tray_available = [] { return false; };
                window->close();
            }
        }
    });
    // Should the close not end the loop, this ends it with another status.
    LoopWatchdog watchdog(std::chrono::milliseconds(5000));
    EXPECT_EQ(gui::run_gui(profile.context(), false), 0);
    EXPECT_EQ(profile.count("quit"), 0);
}

// An accepted close or a quit takes the copied key off the clipboard only if the clipboard still
// holds it, and forgets the remembered key either way.
TEST_F(Window, an_accepted_close_and_quit_take_the_copied_key_off_the_clipboard) {
    struct Row {
        const char* name;
        bool quit;            // through _quit, else a close without a tray
        QString clipboard;    // what the clipboard holds at that moment
        QString afterwards;
    };
    const Row rows[] = {
        {"close, clipboard still holds the key", false, "key-123", ""},
        {"close, user copied something else", false, "other text", "other text"},
        {"quit, clipboard still holds the key", true, "key-123", ""},
        {"quit, user copied something else", true, "other text", "other text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto window = profile.window();
        window->tray_available = [] { return false; };
        window->_server_secret_copy_serial = 4;
        window->_server_secret_clipboard_value = "key-123";
        // What the user's clipboard holds at the moment of the close or quit.
        QApplication::clipboard()->setText(row.clipboard);
        if (row.quit) {
            window->_quit();
        } else {
            window->close();
        }
        EXPECT_EQ(QApplication::clipboard()->text(), row.afterwards);
        EXPECT_TRUE(window->_server_secret_clipboard_value.isEmpty());
    }
}

// A close that only hides the window to the tray leaves the clipboard and the remembered key as
// they were.
TEST_F(Window, a_close_that_only_hides_clears_no_key) {
    auto window = profile.window();
    window->tray_available = [] { return true; };
    window->show();
    window->_server_secret_clipboard_value = "key-123";
    QApplication::clipboard()->setText("key-123");
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(QApplication::clipboard()->text(), "key-123");
    EXPECT_EQ(window->_server_secret_clipboard_value, "key-123");
}

// _quit sets allow_close and hides the tray icon, so a later close is accepted even though a tray
// is available; the service still gets no quit request.
TEST_F(Window, quit_hides_the_tray_and_lets_any_later_close_through) {
    auto window = profile.window();
    window->tray_available = [] { return true; };
    window->show();
    window->_quit();
    EXPECT_TRUE(window->allow_close);
    EXPECT_FALSE(window->tray->isVisible());
    QCloseEvent event;
    QApplication::sendEvent(window.get(), &event);
    EXPECT_TRUE(event.isAccepted());
    EXPECT_EQ(profile.count("quit"), 0);
}

// Scans the window library's sources for quoted includes. Each one that names a folder must name
// one of the libraries listed; angle-bracket includes are never matched.
TEST(WindowLayer, the_window_includes_only_the_libraries_below_it) {
    // The window sits below the command line, which builds its context and calls it: an
    // include of the command line (or of anything the window does not link) would run upward.
    const std::set<std::string> below = {"core", "net", "history", "gui", "parlomo"};
    const fs::path sources = fs::path(PARLOMO_TEST_SOURCE_DIR) / ".." / "src" / "gui";
    int files = 0;
    for (const auto& entry : fs::directory_iterator(sources)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".h" && extension != ".cpp") continue;
        const std::string text = read_file(entry.path());
        ++files;
        // Starts each search one character past the last match, so every quoted include in the
        // text is visited once.
        for (size_t at = text.find("#include \""); at != std::string::npos; at = text.find("#include \"", at + 1)) {
            // Skips the 10 characters of `#include "`, so "core/unicode.h" begins at start.
            const size_t start = at + 10;
            const size_t slash = text.find('/', start);
            const size_t quote = text.find('"', start);
            // A first slash after the closing quote belongs to later text, so the include names no
            // folder.
            if (slash == std::string::npos || slash > quote) continue;  // a header of the same folder
            // In "core/unicode.h" the folder is "core", which must be in the list.
            EXPECT_TRUE(below.count(text.substr(start, slash - start)))
                << entry.path().filename() << ": " << text.substr(at, quote + 1 - at);
        }
    }
    // More than ten files must be scanned, so a wrong source path cannot let the test pass with
    // nothing checked.
    EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace parlomo::testing
