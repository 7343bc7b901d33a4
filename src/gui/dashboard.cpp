// The dashboard: the dictate button, the live status, the elapsed time and the microphone
// choice, and the toggle that starts the service when it does not answer.
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "core/errors.h"
#include "core/log.h"
#include "core/process.h"
#include "core/unicode.h"
#include "gui/history_dialog.h"
#include "gui/parlomo_window.h"
#include "history/update_feature_policy.h"

namespace parlomo::gui {
namespace {

// The capture sources that `pactl list short sources` names, monitors of outputs left out.
// Any failure of the listing gives none.
std::vector<std::string> capture_sources() {
    process::Options options;
    options.argv = {"pactl", "list", "short", "sources"};
    options.in = process::Stdio::Null;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Null;
    process::Result result;
    try {
        result = process::run(options, {}, MICROPHONE_LISTING_TIMEOUT);
    } catch (const std::exception&) {
        return {};  // not installed, not executable, or killed after the time-out
    }
    if (result.status != 0) return {};

    std::vector<std::string> names;
    size_t start = 0;
    while (start < result.out.size()) {
        size_t end = result.out.find('\n', start);
        if (end == std::string::npos) end = result.out.size();
        std::string_view line(result.out.data() + start, end - start);
        start = end + 1;
        size_t first_tab = line.find('\t');
        if (first_tab == std::string_view::npos) continue;
        std::string_view name = line.substr(first_tab + 1);
        name = name.substr(0, name.find('\t'));
        if (name.find(".monitor") != std::string_view::npos) continue;
        // A name that is not UTF-8 could not be stored in the settings and handed back to the
        // recorder unchanged; such a source is left out.
        if (!unicode::is_valid_utf8(name)) continue;
        names.emplace_back(name);
    }
    return names;
}

}  // namespace

QWidget* ParlomoWindow::_build_dashboard() {
    auto* page = new QWidget;
    auto* root = new QVBoxLayout(page);
    root->setContentsMargins(0, 0, 0, 24);

    auto [header, header_row] = _header();
    engine_badge = new QLabel;
    engine_badge->setObjectName("badge");
    header_row->addWidget(engine_badge);
    header_row->addStretch();
    history_button = new QPushButton(QStringLiteral("▤"));
    history_button->setObjectName("icon");
    settings_button = new QPushButton(QStringLiteral("⚙"));
    settings_button->setObjectName("icon");
    _on(history_button, &QPushButton::clicked, "history", &ParlomoWindow::_show_history);
    _on(settings_button, &QPushButton::clicked, "preferences", &ParlomoWindow::_show_preferences);
    header_row->addWidget(history_button);
    header_row->addWidget(settings_button);
    root->addWidget(header);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(70, 42, 70, 20);

    dictate_button = new QPushButton;
    dictate_button->setObjectName("primary");
    dictate_button->setMinimumHeight(110);
    _on(dictate_button, &QPushButton::clicked, "toggle", &ParlomoWindow::_toggle);
    content->addWidget(dictate_button);
    content->addSpacing(24);

    auto* status_row = new QHBoxLayout;
    status_label = new QLabel;
    status_label->setObjectName("status");
    timer_label = new QLabel(QStringLiteral("00:00"));
    timer_label->setObjectName("timer");
    status_row->addWidget(status_label);
    status_row->addStretch();
    status_row->addWidget(timer_label);
    content->addLayout(status_row);

    model_progress = new QProgressBar;
    model_progress->setRange(0, 100);
    model_progress->setTextVisible(true);
    model_progress->hide();
    content->addWidget(model_progress);

    content->addStretch();

    microphone_combo = new QComboBox;
    microphone_combo->setMinimumHeight(52);
    _load_microphones();
    _on(microphone_combo, &QComboBox::currentIndexChanged, "microphone", &ParlomoWindow::_microphone_changed);
    content->addWidget(microphone_combo);

    root->addLayout(content, 1);
    return page;
}

void ParlomoWindow::_load_microphones() {
    QSignalBlocker blocker(microphone_combo);
    microphone_combo->clear();
    microphone_combo->addItem(_microphone_default_text(), QString());
    for (const auto& name : capture_sources()) {
        const QString text = QString::fromStdString(name);
        microphone_combo->addItem(text, text);
    }
    const int index = microphone_combo->findData(QString::fromStdString(settings.microphone));
    microphone_combo->setCurrentIndex(index < 0 ? 0 : index);
}

QString ParlomoWindow::_microphone_default_text() const {
    return _text("audio.device-default-suffix", translator->text("mac.settings.microphone.label"));
}

void ParlomoWindow::_microphone_changed() {
    settings.microphone = microphone_combo->currentData().toString().toStdString();
}

void ParlomoWindow::_toggle() {
    // A press while a series is on its way belongs to that series: it neither starts the
    // service again nor queues a second toggle.
    if (_toggle_retries_left > 0) return;
    _toggle_retries_left = toggle_retry_attempts;
    _toggle_attempt();
}

void ParlomoWindow::_toggle_attempt() {
    enum class Outcome { delivered, unanswered, started, start_failed };
    auto work = [this, send = context.send_daemon, start = context.start_daemon]() -> Background::Then {
        Outcome outcome = Outcome::delivered;
        std::string message;
        try {
            send("toggle");  // the reply itself is not looked at
        } catch (const UnansweredError& error) {
            outcome = Outcome::unanswered;
            message = error_text(error);
        } catch (const DecodeError& error) {
            outcome = Outcome::unanswered;
            message = error_text(error);
        } catch (const std::exception&) {
            // Not delivered: no socket, refused, or a runtime directory that is not there yet.
            // Each such attempt starts the service again.
            try {
                start();
                outcome = Outcome::started;
            } catch (const std::exception& error) {
                outcome = Outcome::start_failed;
                message = error_text(error);
            }
        }
        return [this, outcome, message] {
            guarded("toggle", [&] {
                switch (outcome) {
                    case Outcome::delivered:
                        _toggle_retries_left = 0;
                        return;
                    case Outcome::unanswered:
                        // The service has the request and may have acted on it: sending it
                        // again could stop the dictation it just started. The next polls
                        // show what it did.
                        _toggle_retries_left = 0;
                        log("dictation toggle sent, no answer from the service: " + unicode::without_controls(message));
                        return;
                    case Outcome::start_failed:
                        _toggle_retries_left = 0;
                        report_window_failure("toggle", message);
                        return;
                    case Outcome::started:
                        break;
                }
                if (--_toggle_retries_left <= 0) {
                    _toggle_retries_left = 0;
                    log("dictation toggle not delivered: the service did not answer after it was started");
                    return;
                }
                QTimer::singleShot(toggle_retry_interval, this, [this] { guarded("toggle", [this] { _toggle_attempt(); }); });
            });
        };
    };
    try {
        background->run(std::move(work));
    } catch (...) {
        _toggle_retries_left = 0;
        throw;
    }
}

void ParlomoWindow::_show_history() {
    const std::string version = context.app_version.empty() ? "0.0.0" : context.app_version;
    const bool optional_tools = history::optional_history_tools_enabled(version);
    std::unique_ptr<HistoryDialog> dialog;
    try {
        dialog = std::make_unique<HistoryDialog>(this, *translator, *history_store, optional_tools);
    } catch (const std::exception& error) {
        // The history could not be read (a damaged or locked database, a refused file): no
        // window opens, and the user is told why rather than left with a button that does
        // nothing.
        const std::string message = error_text(error);
        report_window_failure("history", message);
        QMessageBox box(QMessageBox::Warning, _text("error.title"),
                        _text("history.window.title") + QStringLiteral("\n\n") + QString::fromStdString(message),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    dialog->exec();
}

}  // namespace parlomo::gui
