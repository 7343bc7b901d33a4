// The desktop interface's entry: the application's one style sheet and `run_gui`, which the
// window road of the command line calls. Free of Qt, so the caller needs no Qt header.
#pragma once

#include "cli/desktop_context.h"

namespace parlomo::gui {

// Every look of the interface comes from here: widgets take a special look only through the
// object names "header", "card", "brand", "heading", "muted", "status", "timer", "badge",
// "primary", "icon" and "help".
inline constexpr const char* STYLE =
    "\n"
    "QWidget { background: #f7f9fd; color: #0b1736; font-size: 14px; }\n"
    "QMainWindow, QDialog { background: #f7f9fd; }\n"
    "QFrame#header { background: #ffffff; border-bottom: 1px solid #e3e9f4; }\n"
    "QFrame#card { background: #ffffff; border: 1px solid #dfe7f3; border-radius: 12px; }\n"
    "QLabel#brand { font-size: 28px; font-weight: 700; }\n"
    "QLabel#heading { font-size: 28px; font-weight: 650; }\n"
    "QLabel#muted { color: #60708e; }\n"
    "QLabel#status { color: #60708e; font-size: 18px; }\n"
    "QLabel#timer { font-size: 22px; font-weight: 600; }\n"
    "QLabel#badge { background: #eaf0ff; color: #2453d4; padding: 8px 18px; border-radius: 9px; font-size: 16px; }\n"
    "QPushButton { background: #ffffff; border: 1px solid #dbe4f1; border-radius: 8px; padding: 9px 15px; }\n"
    "QPushButton:hover { border-color: #3c6df0; }\n"
    "QPushButton#primary { background: #386cf4; color: #ffffff; border: 0; border-radius: 11px; padding: 18px 30px; "
    "font-size: 22px; font-weight: 650; }\n"
    "QPushButton#primary:hover { background: #2f60df; }\n"
    "QPushButton#icon { border: 0; background: transparent; font-size: 20px; padding: 7px; }\n"
    "QPushButton#help { border: 1px solid #cfd9ea; background: #ffffff; border-radius: 11px; min-width: 22px; "
    "max-width: 22px; min-height: 22px; max-height: 22px; padding: 0; color: #386cf4; font-weight: 700; }\n"
    "QComboBox, QLineEdit, QDoubleSpinBox, QTextEdit, QListWidget { background: #ffffff; border: 1px solid #cfd9e8; "
    "border-radius: 8px; padding: 8px; min-height: 24px; }\n"
    "QComboBox:focus, QLineEdit:focus, QDoubleSpinBox:focus, QTextEdit:focus { border-color: #386cf4; }\n"
    "QCheckBox { spacing: 9px; }\n"
    "QScrollArea { border: 0; background: #f7f9fd; }\n";

// Prepares the process's one application object (reusing one that exists), styles it, shows
// the main window and runs the event loop until the application quits; returns the loop's
// status. With `smoke_test` the application quits by itself 900 ms after the window shows.
// An error while the window is built leaves before the loop starts; Ctrl+C (SIGINT, once the
// command line has installed its handler) ends the loop within a poll and raises Interrupted.
int run_gui(const GuiContext& context, bool smoke_test = false);

}  // namespace parlomo::gui
