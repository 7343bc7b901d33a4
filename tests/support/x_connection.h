// A client of the X server for the window tests under Xvfb, for what xdotool does not do:
// read a window's pixels and ask a window to close as a window manager would; and where the
// target names PARLOMO_SCREENSHOT_DIR, keep a screenshot there. Header-only: link Qt6::Gui and
// xcb.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QImage>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.h"

namespace parlomo::testing {

// What xdotool prints, word by word (window ids, for a search), run on `display`.
inline std::vector<std::string> xdotool(const std::string& display, const std::vector<std::string>& arguments) {
    process::Options options;
    options.argv = {"xdotool"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.env = {"DISPLAY=" + display};
    options.in = process::Stdio::Null;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Null;
    std::istringstream lines(process::run(options, {}, std::chrono::seconds(10)).out);
    std::vector<std::string> words;
    for (std::string word; lines >> word;) words.push_back(word);
    return words;
}

class XConnection {
public:
    explicit XConnection(const std::string& display) : _c(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(_c)) throw std::runtime_error("cannot connect to " + display);
    }
    ~XConnection() { xcb_disconnect(_c); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    QImage grab(xcb_window_t window) {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> geometry(
            xcb_get_geometry_reply(_c, xcb_get_geometry(_c, window), nullptr), &free);
        if (!geometry) throw std::runtime_error("no such window");
        std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> image(
            xcb_get_image_reply(_c,
                                xcb_get_image(_c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width,
                                              geometry->height, ~0u),
                                nullptr),
            &free);
        if (!image || image->depth != 24) throw std::runtime_error("cannot read the window's pixels");
        const int width = geometry->width, height = geometry->height;
        if (xcb_get_image_data_length(image.get()) < width * height * 4) throw std::runtime_error("short image");
        // Xvfb's 24-bit visual stores a pixel in 32 bits, blue first: Qt's RGB32.
        return QImage(xcb_get_image_data(image.get()), width, height, width * 4, QImage::Format_RGB32).copy();
    }

    // WM_DELETE_WINDOW, the close request of the window's title bar.
    void request_close(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_generic_error_t* error = xcb_request_check(
            _c, xcb_send_event_checked(_c, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event)));
        // A round trip: the server has handled the request before this client goes away.
        const bool failed = error != nullptr;
        free(error);
        if (failed) throw std::runtime_error("cannot ask the window to close");
    }

private:
    xcb_atom_t atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
            xcb_intern_atom_reply(_c, xcb_intern_atom(_c, false, static_cast<uint16_t>(strlen(name)), name), nullptr),
            &free);
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    xcb_connection_t* _c;
};

// A window id as xdotool prints it.
inline xcb_window_t window_id(const std::string& text) { return static_cast<xcb_window_t>(std::stoul(text)); }

#ifdef PARLOMO_SCREENSHOT_DIR
// Keeps `image` as the PNG `name` in the build tree's screenshot folder, for anyone to look at.
inline void save_screenshot(const QImage& image, const std::string& name) {
    std::filesystem::create_directories(PARLOMO_SCREENSHOT_DIR);
    const std::filesystem::path path = std::filesystem::path(PARLOMO_SCREENSHOT_DIR) / name;
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG")) << path;
}
#endif

}  // namespace parlomo::testing
