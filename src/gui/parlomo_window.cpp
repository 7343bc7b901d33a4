#include "gui/parlomo_window.h"

#include <sys/stat.h>

#include <cstdio>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/unicode.h"
#include "gui/interface_language.h"

namespace parlomo::gui {
namespace {

// The program's icon is a PNG file: read as one first, so that Qt does not load each of its
// image plugins to guess the format. Any other image still loads as before.
QIcon icon_from_file(const std::filesystem::path& path) {
    const QString name = QString::fromStdString(path.string());
    QImageReader reader(name, "png");
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    return image.isNull() ? QIcon(name) : QIcon(QPixmap::fromImage(image));
}

bool names_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void report_window_failure(const char* what, const std::string& message) noexcept {
    try {
        const std::string line = "window action failed: " + std::string(what) + ": " + unicode::without_controls(message);
        std::fprintf(stderr, "parlomo: %s\n", line.c_str());
        log(line);
    } catch (...) {
        // The log itself failed; the window has nowhere else to say it and goes on.
    }
}

void guarded(const char* what, const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (const Interrupted&) {
        QCoreApplication::exit(1);
    } catch (const std::exception& error) {
        report_window_failure(what, error_text(error));
    } catch (...) {
        report_window_failure(what, "unknown error");
    }
}

ParlomoWindow::ParlomoWindow(GuiContext context_) : QMainWindow(nullptr), context(std::move(context_)) {
    settings_path = context.settings_path;
    data_root = context.data_root;
    settings = load_settings(settings_path);
    saved_language = settings.ui_language;
    translator = std::make_unique<Translator>(saved_language, context.repository_root);
    // Before any widget: Qt's own texts and numbers follow the interface language as well.
    _apply_interface_language();
    history_store = std::make_unique<history::HistoryStore>((data_root / "history.sqlite3").string());

    allow_close = false;
    last_error_signature.clear();
    _server_secret_copy_serial = 0;
    _server_secret_clipboard_value.clear();
    _client_engine_selection = settings.engine == "cloud" ? "cloud" : "local";
    help_buttons.clear();
    preferences_back_button = nullptr;
    tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    background = std::make_unique<Background>(this);

    setWindowTitle(QStringLiteral("Parlomo"));
    setMinimumSize(720, 520);
    resize(820, 610);
    if (names_regular_file(context.icon_path)) setWindowIcon(icon_from_file(context.icon_path));

    stack = new QStackedWidget(this);
    setCentralWidget(stack);
    dashboard = _build_dashboard();
    preferences = _build_preferences();
    stack->addWidget(dashboard);
    stack->addWidget(preferences);

    _build_tray();
    refresh_texts();
    _load_preferences();

    poller = new QTimer(this);
    _on(poller, &QTimer::timeout, "status poll", &ParlomoWindow::_poll_status);
    poller->start(STATUS_POLL_INTERVAL);
    _poll_status();
}

ParlomoWindow::~ParlomoWindow() = default;

std::pair<QFrame*, QHBoxLayout*> ParlomoWindow::_header(bool include_back) {
    auto* header = new QFrame;
    header->setObjectName("header");
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(24, 16, 24, 16);
    if (include_back) {
        auto* back = new QPushButton(QStringLiteral("‹"));
        back->setObjectName("icon");
        _on(back, &QPushButton::clicked, "show dashboard", &ParlomoWindow::_show_dashboard);
        preferences_back_button = back;
        layout->addWidget(back);
    }
    auto* brand = new QLabel(QStringLiteral("Parlomo"));
    brand->setObjectName("brand");
    layout->addWidget(brand);
    layout->addStretch();
    return {header, layout};
}

QFrame* ParlomoWindow::_card(QVBoxLayout* layout) {
    auto* card = new QFrame;
    card->setObjectName("card");
    card->setLayout(layout);
    return card;
}

QFrame* ParlomoWindow::_field(QLabel* label, QWidget* control, const std::string& help_key) {
    auto* layout = new QVBoxLayout;
    auto* caption_row = new QHBoxLayout;
    caption_row->addWidget(label);
    caption_row->addStretch();
    if (!help_key.empty()) {
        auto* help = new QPushButton(QStringLiteral("?"));
        help->setObjectName("help");
        QObject::connect(help, &QPushButton::clicked, this,
                         [this, help_key] { guarded("help", [this, &help_key] { _show_help(help_key); }); });
        help->setToolTip(_text(help_key));
        help_buttons.emplace_back(help, label, help_key);
        caption_row->addWidget(help);
    }
    layout->addLayout(caption_row);
    layout->addWidget(control);
    return _card(layout);
}

void ParlomoWindow::_show_help(const std::string& key) {
    QMessageBox box(QMessageBox::Information, _text("error.title"), _text(key), QMessageBox::Ok, this);
    box.exec();
}

void ParlomoWindow::refresh_texts() {
    const Translator& tr = *translator;
    auto text = [&tr](std::string_view key) { return QString::fromStdString(tr.text(key)); };

    history_button->setToolTip(text("overlay.button.history"));
    settings_button->setToolTip(text("settings.window.title"));
    history_button->setAccessibleName(text("overlay.button.history"));
    settings_button->setAccessibleName(text("settings.window.title"));

    if (preferences_back_button) {
        preferences_back_button->setToolTip(text("tray.show"));
        preferences_back_button->setAccessibleName(text("tray.show"));
    }

    // The preferences page's captions and buttons come before the help buttons, whose
    // accessible names quote the captions in the current language.
    _refresh_preferences_texts();

    for (const auto& [button, caption, key] : help_buttons) {
        button->setToolTip(text(key));
        button->setAccessibleName(
            QString::fromStdString(tr.text("overlay.help.accessible-name", caption->text().toStdString())));
    }

    // The microphone list's default entry is a catalogue text too (the sources are names): it
    // follows the language without a new listing, also when Cancel changes the language.
    if (microphone_combo->count() > 0) microphone_combo->setItemText(0, _microphone_default_text());

    tray_show->setText(text("tray.show"));
    tray_dictate->setText(text("overlay.button.dictate"));
    tray_history->setText(text("tray.history"));
    tray_quit->setText(text("tray.quit"));
}

void ParlomoWindow::_apply_interface_language() {
    use_interface_language(*translator);
    // The window and every widget in it write numbers the new way at once; the windows opened
    // from now on take the new default themselves.
    setLocale(QLocale());
}

void ParlomoWindow::_show_dashboard() {
    stack->setCurrentWidget(dashboard);
    show();
    raise();
    activateWindow();
}

void ParlomoWindow::_clear_armed_key() {
    if (!_server_secret_clipboard_value.isEmpty()) {
        _clear_integrated_server_clipboard(_server_secret_clipboard_value, _server_secret_copy_serial);
    }
}

void ParlomoWindow::closeEvent(QCloseEvent* event) {
    guarded("close", [this, event] {
        if (!allow_close && tray->isVisible() && tray_available()) {
            // The tray icon brings the window back; the program and the poll go on.
            event->ignore();
            hide();
            return;
        }
        if (allow_close) {
            _clear_armed_key();
            event->accept();
            return;
        }
        // Without a tray nothing could bring a hidden window back, so closing it ends the
        // window's program. The dictation service keeps running.
        _quit();
        event->accept();
    });
}

void ParlomoWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (_shown_once) return;
    _shown_once = true;
    // An episode that came before the window was on screen.
    if (const QString message = std::exchange(_waiting_warning, QString()); !message.isEmpty()) {
        QTimer::singleShot(0, this, [this, message] { guarded("warning", [this, &message] { _show_warning(message); }); });
    }
}

void ParlomoWindow::_quit() {
    allow_close = true;
    _clear_armed_key();
    tray->hide();
    QApplication::quit();
}

}  // namespace parlomo::gui
