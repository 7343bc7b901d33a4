#include "gui/update_prompt.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include "core/interrupt.h"
#include "gui/application.h"
#include "gui/interface_language.h"

namespace parlomo::gui {

std::string prompt_update_notice(const std::string& notice, const std::string& mode, bool french) {
    QApplication& application = application_instance();
    application.setApplicationName(QStringLiteral("Parlomo"));
    application.setOrganizationName(QStringLiteral("Orvalen"));
    // Whatever Qt shows of its own in the box speaks the box's language; the window installs
    // its own language's catalogue in place of this one.
    use_qt_catalogue(french ? "fr" : "en");

    QMessageBox box;
    box.setWindowTitle(french ? QStringLiteral("Mise à jour Parlomo") : QStringLiteral("Parlomo update"));
    box.setIcon(QMessageBox::Information);
    // The notice comes from the update service: shown as the text it is, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(notice));
    // Ctrl+C in the terminal closes the box, which then gives no answer: the interrupt ends the
    // road, and the question is asked again at the next start.
    const auto interrupt_watch = on_interrupt(&box, [&box] { box.done(QMessageBox::Cancel); });
    if (mode == "notice") {
        box.addButton(french ? QStringLiteral("Fermer") : QStringLiteral("Close"), QMessageBox::AcceptRole);
        box.exec();
        raise_if_interrupted();
        return "closed";
    }
    QPushButton* install =
        box.addButton(french ? QStringLiteral("Installer") : QStringLiteral("Install"), QMessageBox::AcceptRole);
    box.addButton(french ? QStringLiteral("Plus tard") : QStringLiteral("Later"), QMessageBox::RejectRole);
    QPushButton* refuse = nullptr;
    if (mode == "optional") {
        refuse = box.addButton(french ? QStringLiteral("Refuser") : QStringLiteral("Refuse"),
                               QMessageBox::DestructiveRole);
    }
    box.exec();
    raise_if_interrupted();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked && clicked == install) return "install";
    if (clicked && refuse && clicked == refuse) return "refused";
    return "later";
}

}  // namespace parlomo::gui
