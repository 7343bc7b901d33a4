// The preferences page is not part of this build yet: the page is empty and the settings
// button opens nothing.
#include <QWidget>

#include "gui/parlomo_window.h"

namespace parlomo::gui {

QWidget* ParlomoWindow::_build_preferences() { return new QWidget; }

void ParlomoWindow::_load_preferences() {}

void ParlomoWindow::_show_preferences() {}

void ParlomoWindow::_refresh_preferences_texts() {}

}  // namespace parlomo::gui
