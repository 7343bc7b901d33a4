// The application start, the style sheet, the main window's construction, its page builders,
// help boxes, text refresh, and what closing and quitting do.
#include <QClipboard>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include <csignal>

#include "core/interrupt.h"
#include "gui/linux_gui.h"
#include "gui_test_support.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;

std::string text_in(const std::string& language, const std::string& key) { return Translator(language).text(key); }

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        profile.write_settings(R"({"ui_language": "fr"})");
        profile.start_service();
    }
    GuiProfile profile;
};

TEST_F(Window, run_gui_styles_the_one_application_and_the_smoke_test_quits_by_itself) {
    QApplication& application = offscreen_application();
    application.setApplicationName("other");
    application.setQuitOnLastWindowClosed(true);
    application.setStyleSheet("");

    QStringList seen_titles;
    bool visible = false;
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
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(seen_titles, QStringList{"Parlomo"});
    EXPECT_TRUE(visible);
    // The same application object, given the window road's identity and look.
    EXPECT_EQ(QCoreApplication::instance(), &application);
    EXPECT_EQ(application.applicationName(), "Parlomo");
    EXPECT_EQ(application.organizationName(), "Orvalen");
    EXPECT_FALSE(application.quitOnLastWindowClosed());
    EXPECT_EQ(application.styleSheet(), QString::fromUtf8(gui::STYLE));
    // Built and polled as in a normal start.
    EXPECT_GE(profile.count("status"), 1);
}

TEST_F(Window, ctrl_c_in_the_terminal_ends_the_window_as_an_interrupt) {
    install_interrupt_handler();
    QTimer::singleShot(300, [] { ::raise(SIGINT); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(3); });
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(gui::run_gui(profile.context(), false), Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    clear_interrupt();
}

TEST_F(Window, the_style_sheet_is_twenty_rules_after_a_line_feed) {
    const QString style = QString::fromUtf8(gui::STYLE);
    ASSERT_TRUE(style.startsWith('\n'));
    ASSERT_TRUE(style.endsWith("}\n"));
    const QStringList rules = style.mid(1).chopped(1).split('\n');
    EXPECT_EQ(rules.size(), 20);
    for (const auto& rule : rules) EXPECT_TRUE(rule.endsWith(" }")) << rule.toStdString();
}

TEST_F(Window, widgets_take_their_look_from_their_object_name) {
    auto window = profile.window();
    window->show();
    auto* help_caption = new QLabel("caption");
    QFrame* card = window->_field(help_caption, new QLineEdit, "overlay.help.mode");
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
    EXPECT_EQ(named_like_a_label.font().pixelSize(), 14);
}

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
    EXPECT_EQ(profile.count("status"), 1);
    EXPECT_TRUE(window->poller->isActive());
    EXPECT_EQ(window->poller->interval(), 300);
    // Initial shared state.
    EXPECT_FALSE(window->allow_close);
    EXPECT_EQ(window->last_error_signature, "");
    EXPECT_EQ(window->_client_engine_selection, "cloud");
    EXPECT_EQ(window->saved_language, "fr");
    EXPECT_EQ(window->history_store->path, (profile.data / "history.sqlite3").string());
    EXPECT_FALSE(fs::exists(profile.data / "history.sqlite3")) << "the store opens the database only when used";
}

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
    EXPECT_THROW(profile.window(), RuntimeError);
}

TEST_F(Window, header_and_field_builders) {
    auto window = profile.window();
    // Only the preferences page's header has a back button; a header without one leaves it.
    QPushButton* page_back = window->preferences_back_button;
    ASSERT_NE(page_back, nullptr);
    std::unique_ptr<QFrame> plain(window->_header().first);
    EXPECT_EQ(window->preferences_back_button, page_back);

    auto [header, row] = window->_header(true);
    std::unique_ptr<QFrame> owned(header);
    EXPECT_EQ(header->objectName(), "header");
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
    EXPECT_EQ(back->toolTip().toStdString(), text_in("fr", "tray.show"));
    EXPECT_EQ(back->accessibleName().toStdString(), text_in("fr", "tray.show"));

    const size_t helps = window->help_buttons.size();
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
            EXPECT_EQ(window->help_buttons.back(), std::make_tuple(help, caption, key));

            MessageBoxes boxes;
            help->click();
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information);
            EXPECT_EQ(boxes.seen[0].title.toStdString(), text_in("fr", "error.title"));
            EXPECT_EQ(boxes.seen[0].text.toStdString(), text_in("fr", key));
            EXPECT_EQ(boxes.seen[0].parent, window.get());
        }
    }
}

TEST_F(Window, refresh_texts_follows_a_new_language_and_leaves_the_product_name) {
    auto window = profile.window();
    auto* caption = new QLabel;
    std::unique_ptr<QFrame> card(window->_field(caption, new QLineEdit, "overlay.help.shortcut"));
    auto* help = std::get<0>(window->help_buttons.back());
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
    window->_poll_status();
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
        window->tray_available = [&row] { return row.tray_available; };
        window->tray->setVisible(row.tray_visible);
        window->allow_close = row.allow_close;
        window->show();
        window->stack->setCurrentIndex(1);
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
        EXPECT_EQ(profile.count("quit"), 0) << "the service goes on running";
    }
}

TEST_F(Window, closing_without_a_tray_ends_run_gui_with_status_zero) {
    QTimer::singleShot(200, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = dynamic_cast<gui::ParlomoWindow*>(widget)) {
                window->tray_available = [] { return false; };
                window->close();
            }
        }
    });
    // Should the close not end the loop, this ends it with another status.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(gui::run_gui(profile.context(), false), 0);
    EXPECT_EQ(profile.count("quit"), 0);
}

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

}  // namespace
}  // namespace parlomo::testing
