// What Qt draws itself follows the interface language too: its own texts (the standard buttons
// of message boxes, the file chooser, key names, the menus of text fields) come from Qt's own
// catalogue of that language, and numbers are written as that language writes them. Qt's
// catalogues are those of the system's Qt (QLibraryInfo's translations directory, filled by
// Debian's qt6-translations-l10n); a language without one keeps Qt's texts in English.
#pragma once

#include <QLocale>
#include <QString>

#include <string>
#include <string_view>

namespace parlomo {
class Translator;
}

namespace parlomo::gui {

// The name that Qt's catalogues and locales give an interface language: "pt_BR" for "pt"
// (the Portuguese the interface is written in), "zh_CN" for "zh", "nb" for "no" (Bokmål, not
// Nynorsk); every other code as it is.
QString qt_language_name(std::string_view language);

// The path of Qt's own catalogue of `language` in Qt's translations directory, or the empty
// text when that file is not there, and for English, the language of Qt's own texts.
QString qt_catalogue_path(std::string_view language);

// Installs Qt's catalogue of `language` on the application in place of the one installed
// before; English, or a language whose catalogue is missing, leaves Qt's texts in English.
// Nothing is done when that catalogue is the one installed. Returns whether a catalogue of the
// language is installed. Needs the application object.
bool use_qt_catalogue(std::string_view language);

// The locale whose numbers the window writes and reads for `translator`'s interface language.
// With "auto" it is the system's locale, as Qt has it: the desktop chose the language and its
// forms together, and they stay together also where the interface falls back to English. A
// language chosen in the settings brings its own forms ("3,00" in German under any locale);
// the system's locale still gives them when it speaks that language (de_CH keeps its "3.00").
QLocale interface_locale(const Translator& translator);

// Qt's catalogue and the default locale of `translator`'s interface language, for everything
// shown from now on. A window that exists already takes the locale with setLocale.
void use_interface_language(const Translator& translator);

// A stored shortcut ("Ctrl+Alt+D", Qt's portable form) as the interface language writes it
// ("Strg+Alt+D" in German); a text that is not a shortcut in that exact form is shown as it is.
QString shortcut_shown(const std::string& stored);

// The shortcut typed in the preferences, stored in its portable form: a shortcut written
// exactly as the interface language writes it ("Strg+Umschalt+E") becomes "Ctrl+Shift+E";
// anything else is kept as typed.
std::string shortcut_stored(const QString& typed);

}  // namespace parlomo::gui
