// The guard that takes a copied integrated-server access key off the clipboard again.
#include <QApplication>
#include <QClipboard>

#include "gui/parlomo_window.h"

namespace parlomo::gui {

void ParlomoWindow::_clear_integrated_server_clipboard(const QString& expected, long long copy_serial) {
    // A later copy of the key has taken over; its own timer decides.
    if (copy_serial != _server_secret_copy_serial) return;
    QClipboard* clipboard = QApplication::clipboard();
    // Whatever the user copied since is left alone.
    if (clipboard->text() == expected) clipboard->clear();
    if (_server_secret_clipboard_value == expected) _server_secret_clipboard_value.clear();
}

}  // namespace parlomo::gui
