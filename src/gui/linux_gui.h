// The desktop interface's entry: the application's one style sheet and `run_gui`, which the
// window road of the command line calls. Free of Qt, so the caller needs no Qt header.
#pragma once

#include "gui/gui_context.h"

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

// What the twenty rules above leave broken, added after them (the application's sheet is STYLE
// followed by these): disabled buttons and inputs that look disabled; captions, the brand and
// check boxes drawn on their card's or header's white rather than in pale boxes of the page's
// colour; the arrows of combo and spin boxes, which Qt stops drawing once a sheet gives those
// boxes a border (the images are built into the program, under ":/parlomo/look"); and scroll
// bars.
inline constexpr const char* STYLE_REPAIRS =
    "QFrame#header QLabel#brand, QFrame#card QLabel { background: transparent; }\n"
    // Transparent would take the box of the check box away with it: the card's own white.
    "QFrame#card QCheckBox { background: #ffffff; }\n"
    "QPushButton:disabled { color: #a7b2c6; background: #f1f4f9; border-color: #e6ebf3; }\n"
    "QPushButton#primary:disabled { color: #eef2fd; background: #b3c5f6; }\n"
    "QComboBox:disabled, QLineEdit:disabled, QDoubleSpinBox:disabled, QTextEdit:disabled, QListWidget:disabled "
    "{ color: #8d99b0; background: #f1f4f9; border-color: #e3e9f4; }\n"
    "QLabel:disabled, QCheckBox:disabled { color: #a7b2c6; }\n"
    "QComboBox::drop-down { subcontrol-origin: border; subcontrol-position: center right; width: 34px; border: 0; "
    "background: transparent; }\n"
    "QComboBox::down-arrow { image: url(:/parlomo/look/combo-arrow.png); width: 12px; height: 8px; }\n"
    "QComboBox::down-arrow:disabled { image: url(:/parlomo/look/combo-arrow-disabled.png); }\n"
    "QDoubleSpinBox { padding-right: 30px; }\n"
    "QDoubleSpinBox::up-button { subcontrol-origin: border; subcontrol-position: top right; width: 28px; border: 0; "
    "background: transparent; }\n"
    "QDoubleSpinBox::down-button { subcontrol-origin: border; subcontrol-position: bottom right; width: 28px; "
    "border: 0; background: transparent; }\n"
    "QDoubleSpinBox::up-arrow { image: url(:/parlomo/look/spin-up.png); width: 10px; height: 7px; }\n"
    "QDoubleSpinBox::up-arrow:disabled, QDoubleSpinBox::up-arrow:off "
    "{ image: url(:/parlomo/look/spin-up-disabled.png); }\n"
    "QDoubleSpinBox::down-arrow { image: url(:/parlomo/look/spin-down.png); width: 10px; height: 7px; }\n"
    "QDoubleSpinBox::down-arrow:disabled, QDoubleSpinBox::down-arrow:off "
    "{ image: url(:/parlomo/look/spin-down-disabled.png); }\n"
    // Scroll bars: a flat rounded handle in the colour of the inputs' borders, without arrows;
    // unstyled, the sheet leaves them in Qt's old bevelled fallback.
    "QScrollBar { background: transparent; border: 0; }\n"
    "QScrollBar:vertical { width: 12px; margin: 2px; }\n"
    "QScrollBar:horizontal { height: 12px; margin: 2px; }\n"
    "QScrollBar::handle { background: #cfd9e8; border-radius: 4px; }\n"
    "QScrollBar::handle:vertical { min-height: 32px; }\n"
    "QScrollBar::handle:horizontal { min-width: 32px; }\n"
    "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: #a7b2c6; }\n"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: 0; background: transparent; }\n"
    "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n";

// Prepares the process's one application object (reusing one that exists), styles it, shows
// the main window and runs the event loop until the application quits; returns the loop's
// status. With `smoke_test` the application quits by itself 900 ms after the window shows,
// whatever the service reports. An error while the window is built leaves before the loop
// starts; Ctrl+C (SIGINT, once the command line has installed its handler) ends the loop at
// once, whatever box or dialog is open, and raises Interrupted.
int run_gui(const GuiContext& context, bool smoke_test = false);

}  // namespace parlomo::gui
