#include "gui/linux_gui.h"

#include <QTimer>

#include <memory>

#include "core/interrupt.h"
#include "gui/application.h"
#include "gui/parlomo_window.h"

namespace parlomo::gui {
namespace {

// QApplication keeps references to its argument count and vector for its whole life. The
// command line has been read already; Qt gets the program name alone, so no word of the
// user's command line is taken as a Qt option.
int application_argc = 1;
char application_name[] = "parlomo";
char* application_argv[] = {application_name, nullptr};

}  // namespace

QApplication& application_instance() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    return *new QApplication(application_argc, application_argv);
}

QApplication& prepare_application() {
    QApplication& application = application_instance();
    application.setApplicationName(QStringLiteral("Parlomo"));
    application.setOrganizationName(QStringLiteral("Orvalen"));
    // Closing the window hides it to the tray; only the window's quit action ends the loop.
    application.setQuitOnLastWindowClosed(false);
    application.setStyleSheet(QString::fromUtf8(STYLE));
    return application;
}

int run_gui(const GuiContext& context, bool smoke_test) {
    QApplication& application = prepare_application();
    auto window = std::make_unique<ParlomoWindow>(context);
    window->show();
    if (smoke_test) QTimer::singleShot(900, &application, &QCoreApplication::quit);
    const int status = application.exec();
    // Ctrl+C ended the loop: reported as the interrupt it is, like on every other road.
    raise_if_interrupted();
    return status;
}

}  // namespace parlomo::gui
