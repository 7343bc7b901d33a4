#include "gui/linux_gui.h"

#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include <memory>

#include "core/interrupt.h"
#include "core/log.h"
#include "core/unicode.h"
#include "gui/application.h"
#include "gui/parlomo_window.h"

// The images of the style sheet live in this static library, whose resource initialiser the
// linker would otherwise leave out; Q_INIT_RESOURCE must be called outside any namespace.
static void register_look_resources() { Q_INIT_RESOURCE(look); }

namespace parlomo::gui {
namespace {

// QApplication keeps references to its argument count and vector for its whole life. The
// command line has been read already; Qt gets the program name alone, so no word of the
// user's command line is taken as a Qt option.
int application_argc = 1;
char application_name[] = "parlomo";
char* application_argv[] = {application_name, nullptr};

QtMessageHandler qt_default_handler = nullptr;

// Qt ends the process with abort() on a fatal error, the first of which is a display it cannot
// reach (no DISPLAY, a closed X server). The window road reports it like every other error
// instead: "Parlomo: <message>" on standard error, "command failed: <message>" in the log, and
// status 1.
void report_fatal_qt_messages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        if (qt_default_handler) qt_default_handler(type, context, text);
        return;
    }
    const std::string message = "Impossible d'ouvrir la fenêtre de Parlomo : " + text.simplified().toStdString();
    const std::string line = "Parlomo: " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    try {
        log("command failed: " + unicode::without_controls(message));
    } catch (...) {
        // Nowhere else to say it.
    }
    ::_exit(1);
}

}  // namespace

QApplication& application_instance() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    if (!qt_default_handler) qt_default_handler = qInstallMessageHandler(report_fatal_qt_messages);
    return *new QApplication(application_argc, application_argv);
}

QApplication& prepare_application(bool with_style_sheet) {
    QApplication& application = application_instance();
    application.setApplicationName(QStringLiteral("Parlomo"));
    application.setOrganizationName(QStringLiteral("Orvalen"));
    // Closing the window hides it to the tray; only the window's quit action ends the loop.
    application.setQuitOnLastWindowClosed(false);
    register_look_resources();
    if (with_style_sheet) apply_style_sheet(application);
    return application;
}

void apply_style_sheet(QApplication& application) {
    const QString sheet = QString::fromUtf8(STYLE) + QString::fromUtf8(STYLE_REPAIRS);
    // Setting it again would restyle every widget for nothing.
    if (application.styleSheet() != sheet) application.setStyleSheet(sheet);
}

std::unique_ptr<QSocketNotifier> on_interrupt(QObject* context, std::function<void()> react) {
    const int fd = interrupt_wake_fd();
    if (fd < 0) return nullptr;
    auto watch = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // The connection ends with the watcher, so the lambda never outlives what it names.
    QSocketNotifier* notifier = watch.get();
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, react = std::move(react)] {
        notifier->setEnabled(false);
        react();
    });
    return watch;
}

int run_gui(const GuiContext& context, bool smoke_test) {
    QApplication& application = prepare_application(false);
    // Ctrl+C in the terminal ends every event loop at once, a box's or a dialog's included.
    const auto interrupt_watch = on_interrupt(&application, [] { QCoreApplication::exit(1); });
    auto window = std::make_unique<ParlomoWindow>(context);
    // The sheet goes on once the window is built, so each widget takes it once: set first, it
    // would be taken again by every part of a page each time that part is put into a larger
    // one, which made the window's construction three times as long.
    apply_style_sheet(application);
    window->show();
    // Every loop ends, a box's included; quit would first ask each window to close, and an
    // open box can turn that request down.
    // A precise timer: a coarse one may end the test up to 45 ms early or late.
    if (smoke_test) QTimer::singleShot(900, Qt::PreciseTimer, window.get(), [] { QCoreApplication::exit(0); });
    const int status = application.exec();
    // Ctrl+C ended the loop: reported as the interrupt it is, like on every other road.
    raise_if_interrupted();
    return status;
}

}  // namespace parlomo::gui
