// The tray icon keeps the program reachable while the window is hidden.
#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "gui/parlomo_window.h"

namespace parlomo::gui {

// Puts a tray icon, using the window's icon, next to the program with a context menu to show the
// dashboard, toggle dictation, open the history and quit. The menu is created without a parent, so
// its unique_ptr owns it. Each action reaches its window method through _on under its own label,
// and a plain click on the icon shows the dashboard.
void ParlomoWindow::_build_tray() {
    tray = new QSystemTrayIcon(windowIcon(), this);
    tray_menu = std::make_unique<QMenu>();
    tray->setContextMenu(tray_menu.get());

    tray_show = new QAction(this);
    tray_dictate = new QAction(this);
    tray_history = new QAction(this);
    tray_quit = new QAction(this);
    _on(tray_show, &QAction::triggered, "tray show", &ParlomoWindow::_show_dashboard);
    _on(tray_dictate, &QAction::triggered, "tray dictate", &ParlomoWindow::_toggle);
    _on(tray_history, &QAction::triggered, "tray history", &ParlomoWindow::_show_history);
    _on(tray_quit, &QAction::triggered, "tray quit", &ParlomoWindow::_quit);

    tray_menu->addAction(tray_show);
    tray_menu->addAction(tray_dictate);
    tray_menu->addAction(tray_history);
    tray_menu->addSeparator();
    tray_menu->addAction(tray_quit);

    // Only the Trigger reason opens the dashboard; other activation reasons, such as the one that
    // opens the context menu, do nothing here.
    QObject::connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) guarded("tray click", [this] { _show_dashboard(); });
    });

    tray->show();
}

}  // namespace parlomo::gui
