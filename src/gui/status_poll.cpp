// The status poll: every 300 ms the dashboard asks the service for its status and redraws
// the status line, the badge, the dictate button, the timer and the progress bar; a service
// or model error shows one warning per episode, in the one box the window has. The request runs
// off the GUI thread, one at a time: a service that answers late or never slows the dashboard,
// never the window.
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "core/interrupt.h"
#include "core/unicode.h"
#include "gui/parlomo_window.h"

namespace parlomo::gui {
namespace {

const std::map<std::string, std::string, std::less<>>& status_keys() {
    static const std::map<std::string, std::string, std::less<>> keys{
        {"ready", "overlay.status.ready"},
        {"starting", "overlay.status.engine-loading"},
        {"dictating", "overlay.status.dictation-active"},
        {"finalizing", "overlay.status.finalizing"},
        {"restart-pending", "overlay.status.restart-pending"},
        {"error", "engine.error.connection-interrupted"},
        {"server-error", "engine.error.connection-interrupted"},
    };
    return keys;
}

// Reply values of an unexpected type: a text is taken as it is, another scalar in its JSON
// form; null counts as missing.
std::string text_value(const Json& reply, const char* key, const std::string& fallback) {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

bool truth_value(const Json& reply, const char* key) {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return !it->get<std::string>().empty();
    return !it->empty();
}

long long integer_value(const Json& reply, const char* key, long long fallback) {
    auto it = reply.find(key);
    if (it == reply.end()) return fallback;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(it->get<unsigned long long>(), LLONG_MAX));
    if (it->is_number_float()) {
        double value = it->get<double>();
        if (!std::isfinite(value)) return fallback;
        if (value >= static_cast<double>(LLONG_MAX)) return LLONG_MAX;
        if (value <= static_cast<double>(LLONG_MIN)) return LLONG_MIN;
        return static_cast<long long>(value);
    }
    return fallback;
}

// The box's label wraps its lines where the text's language allows a break (Unicode line
// breaking: after a blank, after a hyphen, and between most characters of Chinese and Japanese,
// which put no blanks between words). A piece between two such places cannot wrap: one wider
// than `width` would run past the box's right edge, its end and any mark of a cut out of sight.
// It is cut to `width` instead, "…" showing where; every other piece stays whole.
QString fit_unbroken_runs(const QString& text, const QFontMetrics& metrics, int width) {
    QString fitted;
    fitted.reserve(text.size());
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    for (qsizetype at = 0; at < text.size();) {
        qsizetype end = breaks.toNextBoundary();
        if (end <= at) end = text.size();
        // The blanks and line ends that close a piece take no room at the end of a line.
        qsizetype shown = end;
        while (shown > at && text[shown - 1].isSpace()) --shown;
        const QString piece = text.mid(at, shown - at);
        fitted += metrics.horizontalAdvance(piece) > width ? metrics.elidedText(piece, Qt::ElideRight, width) : piece;
        fitted += text.mid(shown, end - shown);
        at = end;
    }
    return fitted;
}

}  // namespace

std::string box_detail(std::string_view detail) {
    size_t end = 0;
    for (size_t lines = 0; end < detail.size(); ++end) {
        if (detail[end] == '\n' && ++lines == BOX_DETAIL_MAX_LINES) break;
    }
    std::string shown = unicode::cut(detail.substr(0, end), BOX_DETAIL_MAX_CHARACTERS);
    // Only blanks left out (a final line feed): nothing to say was cut.
    if (unicode::trim(detail.substr(shown.size())).empty()) return shown;
    return unicode::trim_right(shown) + "\u2026";
}

QString format_elapsed(long long elapsed_ms) {
    const long long seconds = std::max(0LL, elapsed_ms / 1000);
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void ParlomoWindow::_poll_status() {
    // Ctrl+C in the terminal that started the window ends it (run_gui also watches for it
    // while a box or dialog runs a loop of its own).
    raise_if_interrupted();
    if (_status_pending) return;  // the last request is still on its way
    _status_pending = true;
    try {
        background->run([this, send = context.send_daemon]() -> Background::Then {
            std::shared_ptr<Json> reply;
            try {
                Json answer = send("status");
                if (answer.is_object()) reply = std::make_shared<Json>(std::move(answer));
            } catch (const std::exception&) {
                // The service is not running, not private, silent or unreadable: still loading.
            }
            return [this, reply] {
                _status_pending = false;
                ++status_answers;
                guarded("status poll", [this, &reply] { _show_status(reply.get()); });
            };
        });
    } catch (...) {
        _status_pending = false;
        throw;
    }
}

void ParlomoWindow::_show_status(const Json* answer) {
    if (!answer) {
        engine_badge->setText(_text("overlay.status.engine-loading"));
        status_label->setText(_text("overlay.status.engine-loading"));
        dictate_button->setText(_text("overlay.button.dictate"));
        model_progress->setRange(0, 0);
        model_progress->show();
        return;
    }
    const Json& reply = *answer;

    const std::string code = text_value(reply, "status_code", text_value(reply, "status", "ready"));
    const bool active = truth_value(reply, "recording") || truth_value(reply, "finalizing");
    const std::string role = text_value(reply, "application_role", settings.application_role);
    const std::string engine = text_value(reply, "engine", settings.engine);
    const std::string model_engine = text_value(reply, "model_engine", engine);
    const std::string model_status = text_value(reply, "model_status", "ready");
    const long long progress = integer_value(reply, "model_progress", -1);
    const long long elapsed = integer_value(reply, "elapsed_ms", 0);

    // Status line and progress bar.
    if (!active && model_status == "error") {
        if (role == "server" || model_engine == "server") {
            status_label->setText(_text("engine.error.connection-interrupted"));
        } else {
            status_label->setText(_text("error.model-download", translator->text("destination.local")));
        }
        model_progress->hide();
    } else if (!active && model_status == "downloading" && progress >= 0) {
        status_label->setText(_text("model.whisper.downloading", progress));
        model_progress->setRange(0, 100);
        model_progress->setValue(static_cast<int>(std::min(progress, 100LL)));
        model_progress->show();
    } else if (!active && (model_status == "preparing" || model_status == "downloading")) {
        const char* name = model_engine == "server" ? "settings.engine.remote-mac" : "destination.local";
        status_label->setText(_text("engine.status.preparing-model", translator->text(name)));
        model_progress->setRange(0, 0);
        model_progress->show();
    } else {
        auto key = status_keys().find(code);
        status_label->setText(_text(key == status_keys().end() ? "engine.none-available" : key->second));
        model_progress->hide();
    }

    // Engine badge.
    if (role == "server") {
        engine_badge->setText(_text("overlay.role.server"));
        const std::string endpoint = unicode::trim(text_value(reply, "server_endpoint", ""));
        if (!endpoint.empty()) engine_badge->setToolTip(_text("overlay.role.server-tooltip", endpoint));
    } else {
        engine_badge->setText(_text(engine == "cloud" ? "destination.cloud" : "destination.local"));
        engine_badge->setToolTip(QString());
    }

    dictate_button->setText(_text(active ? "overlay.button.stop-dictation" : "overlay.button.dictate"));
    timer_label->setText(format_elapsed(elapsed));

    // Warning boxes, one per error episode.
    auto connection_message = [this](const std::string& detail) {
        QString message = _text("engine.error.connection-interrupted");
        if (!detail.empty()) message += QStringLiteral("\n\n") + QString::fromStdString(box_detail(detail));
        return message;
    };
    if (model_status == "error" && !active && engine != "cloud") {
        const std::string detail = text_value(reply, "model_status_detail", "");
        QString message;
        if (role == "server") {
            message = _text("overlay.role.server-error", box_detail(detail));
        } else if (model_engine == "server") {
            message = connection_message(detail);
        } else {
            message = _text("error.model-download", translator->text("destination.local"));
        }
        _show_error_once("model:" + detail, message);
    } else if (code == "error" || code == "server-error") {
        const std::string detail = text_value(reply, "status_detail", "");
        QString message = code == "server-error" && role == "server" ? _text("overlay.role.server-error", box_detail(detail))
                                                                     : connection_message(detail);
        _show_error_once("dictation:" + detail, message);
    } else {
        last_error_signature.clear();
    }
}

void ParlomoWindow::_show_error_once(const std::string& signature, const QString& message) {
    if (signature == last_error_signature) return;
    // Stored first: the polls that follow find the same signature and show nothing more.
    last_error_signature = signature;
    // Before the window is on screen the latest message waits for it.
    if (!_shown_once) {
        _waiting_warning = message;
        return;
    }
    _show_warning(message);
}

void ParlomoWindow::_show_warning(const QString& message) {
    // One box at most, and never a loop of its own: the poll goes on behind it, and an episode
    // that begins while it is open only brings its text up to date. A box per episode would
    // stack one over the other with a service that flaps or a detail that changes at each
    // poll, each nested in the last one's loop.
    if (!_warning_box) {
        _warning_box = new QMessageBox(QMessageBox::Warning, QString(), QString(), QMessageBox::Ok, this);
        // The message quotes the service's own words, which must never be read as markup.
        _warning_box->setTextFormat(Qt::PlainText);
        _warning_box->setWindowModality(Qt::ApplicationModal);
    }
    _warning_box->setWindowTitle(_text("error.title"));
    // A box with a long text is as wide as the smaller of half the screen and 500 px, less its
    // icon and margins (Qt's own rule); a word must fit in what is left.
    _warning_box->ensurePolished();
    const QScreen* screen = _warning_box->screen();
    const int screen_width = screen ? screen->availableGeometry().width() : 1024;
    const int room = std::max(std::min(screen_width / 2, 500) - 100, 100);
    _warning_box->setText(fit_unbroken_runs(message, QFontMetrics(_warning_box->font()), room));
    if (!_warning_box->isVisible()) _warning_box->show();
}

}  // namespace parlomo::gui
