// The dashboard: the dictate button, the live status, the elapsed time and the microphone
// choice, and the toggle that starts the service when it does not answer.
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include "core/errors.h"
#include "core/log.h"
#include "core/process.h"
#include "core/unicode.h"
#include "gui/history_dialog.h"
#include "gui/model_progress_bar.h"
#include "gui/parlomo_window.h"
#include "history/update_feature_policy.h"

namespace parlomo::gui {
namespace {

// The capture sources that the output of `pactl list short sources` names, monitors of
// outputs left out.
std::vector<std::string> capture_sources(const std::string& output) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + start, end - start);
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
    // A model error says what to do in a full sentence, longer than the row in most languages:
    // it wraps rather than runs under the timer or off the window's edge.
    status_label->setWordWrap(true);
    timer_label = new QLabel(QStringLiteral("00:00"));
    timer_label->setObjectName("timer");
    status_row->addWidget(status_label, 1);
    status_row->addSpacing(16);
    status_row->addWidget(timer_label, 0, Qt::AlignTop);
    content->addLayout(status_row);

    model_progress = new ModelProgressBar;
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
    {
        QSignalBlocker blocker(microphone_combo);
        microphone_combo->clear();
        microphone_combo->addItem(_microphone_default_text(), QString());
        microphone_combo->setCurrentIndex(0);
    }
    // An earlier listing still on its way is dropped, its program killed.
    _stop_microphone_listing();
    _microphones_listed = false;
    const long long serial = ++_microphone_listing_serial;

    process::Options options;
    options.argv = {"pactl", "list", "short", "sources"};
    options.in = process::Stdio::Null;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Null;
    auto listing = std::make_unique<MicrophoneListing>();
    try {
        listing->child = process::Child::spawn(options);
    } catch (const std::exception&) {
        _finish_microphone_listing(serial, false);  // not installed, not executable
        return;
    }
    listing->output_ready = new QSocketNotifier(listing->child.stdout_fd(), QSocketNotifier::Read, this);
    QObject::connect(listing->output_ready, &QSocketNotifier::activated, this, [this, serial] {
        guarded("microphones", [this, serial] { _read_microphone_listing(serial); });
    });
    listing->deadline = new QTimer(this);
    listing->deadline->setSingleShot(true);
    QObject::connect(listing->deadline, &QTimer::timeout, this, [this, serial] {
        guarded("microphones", [this, serial] { _finish_microphone_listing(serial, false); });
    });
    listing->deadline->start(MICROPHONE_LISTING_TIMEOUT);
    _microphone_listing = std::move(listing);
}

void ParlomoWindow::_read_microphone_listing(long long serial) {
    if (serial != _microphone_listing_serial || !_microphone_listing) return;
    MicrophoneListing& listing = *_microphone_listing;
    char buffer[8192];
    const ssize_t n = ::read(listing.child.stdout_fd(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) {
        if (listing.output.size() + static_cast<size_t>(n) > MAX_MICROPHONE_LISTING_BYTES) {
            _finish_microphone_listing(serial, false);
            return;
        }
        listing.output.append(buffer, static_cast<size_t>(n));
        return;
    }
    // The end of the output, or a read that failed: only the exit status is left to learn.
    listing.output_ready->setEnabled(false);
    if (n < 0) {
        _finish_microphone_listing(serial, false);
        return;
    }
    _await_microphone_listing_exit(serial);
}

void ParlomoWindow::_await_microphone_listing_exit(long long serial) {
    if (serial != _microphone_listing_serial || !_microphone_listing) return;
    if (auto status = _microphone_listing->child.poll()) {
        _finish_microphone_listing(serial, *status == 0);
        return;
    }
    // It closed its output and has not quite ended: asked again shortly, until the deadline.
    QTimer::singleShot(10, this, [this, serial] {
        guarded("microphones", [this, serial] { _await_microphone_listing_exit(serial); });
    });
}

void ParlomoWindow::_finish_microphone_listing(long long serial, bool listed) {
    if (serial != _microphone_listing_serial) return;
    const std::string output = listed && _microphone_listing ? std::move(_microphone_listing->output) : std::string();
    _stop_microphone_listing();
    // Any failure (not installed, an exit status other than 0, the time-out, an output too
    // long) leaves the default entry alone, without a word.
    QSignalBlocker blocker(microphone_combo);
    for (const auto& name : capture_sources(output)) {
        const QString text = QString::fromStdString(name);
        microphone_combo->addItem(text, text);
    }
    const int index = microphone_combo->findData(QString::fromStdString(settings.microphone));
    microphone_combo->setCurrentIndex(index < 0 ? 0 : index);
    _microphones_listed = true;
}

void ParlomoWindow::_stop_microphone_listing() {
    if (!_microphone_listing) return;
    _microphone_listing->output_ready->setEnabled(false);
    _microphone_listing->output_ready->deleteLater();
    _microphone_listing->deadline->stop();
    _microphone_listing->deadline->deleteLater();
    // Its program, if still running, is killed and reaped with it.
    _microphone_listing.reset();
}

QString ParlomoWindow::_microphone_default_text() const {
    return _text("audio.device-default-suffix", translator->text("mac.settings.microphone.label"));
}

void ParlomoWindow::_microphone_changed() {
    settings.microphone = microphone_combo->currentData().toString().toStdString();
}

void ParlomoWindow::_toggle() {
    // Every press is one toggle. A press while an earlier one is on its way waits for it, and
    // its own toggle goes out once the earlier one is delivered or given up: two presses before
    // the service answers are a start and a stop.
    if (_toggle_retries_left > 0) {
        ++_toggle_presses_waiting;
        return;
    }
    _toggle_retries_left = toggle_retry_attempts;
    _toggle_attempt();
}

void ParlomoWindow::_toggle_series_over() {
    _toggle_retries_left = 0;
    if (_toggle_presses_waiting <= 0) return;
    --_toggle_presses_waiting;
    _toggle_retries_left = toggle_retry_attempts;
    _toggle_attempt();
}

namespace {

// What became of a "toggle" that the service took without answering it, for the log: the
// client's message says only that the service is not started, which is not what happened.
std::string unanswered_toggle(const UnansweredError& error) {
    try {
        std::rethrow_if_nested(error);
    } catch (const TimeoutError&) {
    } catch (const std::exception& cause) {
        return "the connection closed before an answer: " + error_text(cause);
    } catch (...) {
    }
    return "no answer from the service within the time limit";
}

}  // namespace

void ParlomoWindow::_toggle_attempt() {
    enum class Outcome { delivered, unanswered, started, start_failed };
    auto work = [this, send = context.send_daemon, start = context.start_daemon]() -> Background::Then {
        Outcome outcome = Outcome::delivered;
        std::string message;
        try {
            send("toggle");  // the reply itself is not looked at
        } catch (const UnansweredError& error) {
            outcome = Outcome::unanswered;
            message = unanswered_toggle(error);
        } catch (const DecodeError& error) {
            outcome = Outcome::unanswered;
            message = "the connection closed without a readable answer: " + error_text(error);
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
                        _toggle_series_over();
                        return;
                    case Outcome::unanswered:
                        // The service has the request and may have acted on it: sending it
                        // again could stop the dictation it just started. The next polls
                        // show what it did.
                        log("dictation toggle sent, " + unicode::without_controls(message));
                        _toggle_series_over();
                        return;
                    case Outcome::start_failed:
                        report_window_failure("toggle", message);
                        _toggle_series_over();
                        return;
                    case Outcome::started:
                        break;
                }
                if (--_toggle_retries_left <= 0) {
                    log("dictation toggle not delivered: the service did not answer after it was started");
                    _toggle_series_over();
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
