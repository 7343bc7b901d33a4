#include "gui/update_prompt.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include "gui/application.h"

namespace parlomo::gui {

std::string prompt_update_notice(const std::string& notice, const std::string& mode, bool french) {
    QApplication& application = application_instance();
    application.setApplicationName(QStringLiteral("Parlomo"));
    application.setOrganizationName(QStringLiteral("Orvalen"));

    QMessageBox box;
    box.setWindowTitle(french ? QStringLiteral("Mise à jour Parlomo") : QStringLiteral("Parlomo update"));
    box.setIcon(QMessageBox::Information);
    // The notice comes from the update service: shown as the text it is, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(notice));
    if (mode == "notice") {
        box.addButton(french ? QStringLiteral("Fermer") : QStringLiteral("Close"), QMessageBox::AcceptRole);
        box.exec();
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
    QAbstractButton* clicked = box.clickedButton();
    if (clicked && clicked == install) return "install";
    if (clicked && refuse && clicked == refuse) return "refused";
    return "later";
}

}  // namespace parlomo::gui
