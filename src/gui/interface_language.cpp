#include "gui/interface_language.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QKeySequence>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include "core/translator.h"

namespace parlomo::gui {
namespace {

// The one catalogue of Qt's installed on the application, owned by it.
QPointer<QTranslator> installed_catalogue;

// Every key of the sequence is one Qt knows: "Super+D" names none and is no shortcut to
// rewrite.
bool known_keys(const QKeySequence& keys) {
    if (keys.isEmpty()) return false;
    for (int i = 0; i < keys.count(); ++i) {
        if (keys[i].key() == Qt::Key_unknown) return false;
    }
    return true;
}

}  // namespace

QString qt_language_name(std::string_view language) {
    if (language == "pt") return QStringLiteral("pt_BR");
    if (language == "zh") return QStringLiteral("zh_CN");
    if (language == "no") return QStringLiteral("nb");
    return QString::fromUtf8(language.data(), static_cast<qsizetype>(language.size()));
}

QString qt_catalogue_path(std::string_view language) {
    if (language.empty() || language == "en") return {};
    const QString path = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_") +
                         qt_language_name(language) + QStringLiteral(".qm");
    return QFileInfo(path).isFile() ? path : QString();
}

bool use_qt_catalogue(std::string_view language) {
    const QString path = qt_catalogue_path(language);
    if (installed_catalogue && path == installed_catalogue->filePath()) return true;
    if (!installed_catalogue && path.isEmpty()) return false;
    // Qt asks every widget to take its texts again once for the removal and once for the
    // installation; a catalogue that cannot be read leaves Qt's texts in English.
    if (installed_catalogue) {
        QCoreApplication::removeTranslator(installed_catalogue);
        delete installed_catalogue;
    }
    if (path.isEmpty()) return false;
    auto* catalogue = new QTranslator(QCoreApplication::instance());
    if (!catalogue->load(path) || !QCoreApplication::installTranslator(catalogue)) {
        delete catalogue;
        return false;
    }
    installed_catalogue = catalogue;
    return true;
}

QLocale interface_locale(const Translator& translator) {
    const QLocale system = QLocale::system();
    if (translator.requested_language() == "auto") return system;
    const QLocale chosen(qt_language_name(translator.language()));
    return system.language() == chosen.language() ? system : chosen;
}

void use_interface_language(const Translator& translator) {
    use_qt_catalogue(translator.language());
    QLocale::setDefault(interface_locale(translator));
}

QString shortcut_shown(const std::string& stored) {
    const QString text = QString::fromStdString(stored);
    const QKeySequence keys = QKeySequence::fromString(text, QKeySequence::PortableText);
    if (!known_keys(keys) || keys.toString(QKeySequence::PortableText) != text) return text;
    return keys.toString(QKeySequence::NativeText);
}

std::string shortcut_stored(const QString& typed) {
    const QKeySequence keys = QKeySequence::fromString(typed, QKeySequence::NativeText);
    if (!known_keys(keys) || keys.toString(QKeySequence::NativeText) != typed) return typed.toStdString();
    return keys.toString(QKeySequence::PortableText).toStdString();
}

}  // namespace parlomo::gui
