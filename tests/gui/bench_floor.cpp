// The floors of the window's benchmark (tests/gui/bench_window.py):
//   gui_bench_floor window       an empty Qt main window, shown, then quit after 900 ms: the
//                                least a Qt Widgets program pays to show a window
//   gui_bench_floor poll SOCKET  the service's "status" asked every 300 ms by a plain loop:
//                                the least an idle window that follows the service costs
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int show_window(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Floor");
    window.resize(820, 610);
    window.show();
    QTimer::singleShot(900, Qt::PreciseTimer, &application, &QCoreApplication::quit);
    return application.exec();
}

int poll_status(const char* socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
    char reply[65536];
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            (void)::send(fd, "status\n", 7, MSG_NOSIGNAL);
            (void)::recv(fd, reply, sizeof reply, 0);
        }
        if (fd >= 0) ::close(fd);
        timespec pause{0, 300 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "window") return show_window(argc, argv);
    if (argc >= 3 && std::string(argv[1]) == "poll") return poll_status(argv[2]);
    std::fprintf(stderr, "usage: gui_bench_floor window | poll SOCKET\n");
    return 2;
}
