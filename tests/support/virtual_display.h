// An X server of the test's own (Xvfb, without a window manager or a system tray), on the
// display number it picks; it ends with the object.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "core/process.h"

namespace parlomo::testing {

class VirtualDisplay {
public:
    VirtualDisplay() {
        process::Options options;
        // -noreset: an X server otherwise regenerates each time its last client leaves, and
        // refuses or never answers a client that comes meanwhile. A test's xdotool polls come and
        // go while the window program connects: that program found no display, or waited for
        // it for ever, and its window never showed.
        // -nolisten unix: clients reach the server through its abstract socket alone, which
        // belongs to the network namespace, as root a test's own. Its socket file in the shared
        // /tmp/.X11-unix would take the place of the developer's own display's, of the same
        // number, and go with the test.
        options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                        "-nolisten", "tcp", "-nolisten", "unix", "-noreset"};
        options.in = process::Stdio::Null;
        options.out = process::Stdio::Pipe;
        options.err = process::Stdio::Null;
        _server = process::Child::spawn(options);
        std::string number;
        char c;
        while (::read(_server.stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
        if (number.empty()) throw std::runtime_error("Xvfb reported no display");
        name = ":" + number;
    }

    static bool available() { return process::which("Xvfb", "/usr/bin:/bin").has_value(); }

    std::string name;

private:
    process::Child _server;
};

}  // namespace parlomo::testing
