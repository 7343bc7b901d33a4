// The process's one application object, shared by everything on the window's road that shows
// a widget (the window, and any prompt that comes before it).
#pragma once

#include <QApplication>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace parlomo::gui {

// The existing application object, or a new one that lives until the process ends.
QApplication& application_instance();

// The same, with the application's identity, its behaviour when windows close and, when
// `with_style_sheet`, the style sheet set: the state in which the window is built.
QApplication& prepare_application(bool with_style_sheet = true);

// Sets the window's style sheet on the application; nothing when it is set already.
void apply_style_sheet(QApplication& application);

// Calls `react` on `context`'s thread once Ctrl+C reaches the process, for as long as the
// returned watcher lives; none where the process does not watch for interrupts. Once: the
// interrupt's descriptor turns readable and stays so.
std::unique_ptr<QSocketNotifier> on_interrupt(QObject* context, std::function<void()> react);

}  // namespace parlomo::gui
