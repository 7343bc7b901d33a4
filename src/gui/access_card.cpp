// The integrated server's access card: the address and key that other machines need, the key
// masked unless asked for, both copied on demand, and the guard that takes a copied key off
// the clipboard again.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "core/unicode.h"
#include "gui/parlomo_window.h"

namespace parlomo::gui {
namespace {

QString entry_text(const Json& access, const char* key) {
    if (!access.is_object() || !access.contains(key)) return {};
    const Json& value = access[key];
    const std::string text = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
    return QString::fromStdString(unicode::trim(text));
}

}  // namespace

void ParlomoWindow::_refresh_integrated_server_access() {
    if (role_combo->currentData().toString() != QStringLiteral("server")) {
        integrated_server_url->clear();
        integrated_server_token->clear();
        integrated_server_token_toggle->setChecked(false);
        return;
    }
    QString url, token;
    if (context.integrated_server_access) {
        try {
            const Json access = context.integrated_server_access(server_port->value());
            url = entry_text(access, "url");
            token = entry_text(access, "token");
        } catch (const std::exception&) {
            // No private address, a malformed key in the environment, an unreadable key file:
            // the card stays empty and its buttons unusable, which says as much.
            url.clear();
            token.clear();
        }
    }
    integrated_server_url->setText(url);
    integrated_server_token->setText(token);
    // A refreshed key is always masked.
    integrated_server_token_toggle->setChecked(false);
    integrated_server_url_copy->setEnabled(!url.isEmpty());
    integrated_server_token_toggle->setEnabled(!token.isEmpty());
    integrated_server_token_copy->setEnabled(!token.isEmpty());
}

void ParlomoWindow::_toggle_integrated_server_token(bool visible) {
    integrated_server_token->setEchoMode(visible ? QLineEdit::Normal : QLineEdit::Password);
    integrated_server_token_toggle->setText(_text(visible ? "settings.server.hide-key" : "settings.server.show-key"));
}

void ParlomoWindow::_copy_integrated_server_url() {
    const QString url = integrated_server_url->text();
    if (url.isEmpty()) return;
    QApplication::clipboard()->setText(url);
    integrated_server_url_copy->setText(_text("settings.server.copied"));
    QTimer::singleShot(copy_feedback_delay, this, [this] {
        guarded("copy feedback", [this] { integrated_server_url_copy->setText(_text("settings.server.copy-address")); });
    });
}

void ParlomoWindow::_copy_integrated_server_token() {
    const QString token = integrated_server_token->text();  // the real text, masked or not
    if (token.isEmpty()) return;
    QApplication::clipboard()->setText(token);
    const long long serial = ++_server_secret_copy_serial;
    _server_secret_clipboard_value = token;
    integrated_server_token_copy->setText(_text("settings.server.copied"));
    QTimer::singleShot(copy_feedback_delay, this, [this] {
        guarded("copy feedback", [this] { integrated_server_token_copy->setText(_text("settings.server.copy-key")); });
    });
    QTimer::singleShot(server_secret_clear_delay, this, [this, token, serial] {
        guarded("clear copied key", [this, &token, serial] { _clear_integrated_server_clipboard(token, serial); });
    });
}

void ParlomoWindow::_clear_integrated_server_clipboard(const QString& expected, long long copy_serial) {
    // A later copy of the key has taken over; its own timer decides.
    if (copy_serial != _server_secret_copy_serial) return;
    QClipboard* clipboard = QApplication::clipboard();
    // Whatever the user copied since is left alone.
    if (clipboard->text() == expected) clipboard->clear();
    if (_server_secret_clipboard_value == expected) _server_secret_clipboard_value.clear();
}

}  // namespace parlomo::gui
