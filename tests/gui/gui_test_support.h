// What the window's tests share: the application on Qt's offscreen platform, a profile in a
// scratch directory with a scripted stand-in service on a real control socket, stand-in
// `pactl` and `systemctl` on PATH, and a watcher that reads and closes every message box.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QTranslator>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/client.h"
#include "gui/gui_context.h"
#include "core/json.h"
#include "core/paths.h"
#include "gui/application.h"
#include "gui/parlomo_window.h"
#include "support/fake_service.h"
#include "support/stand_in_programs.h"
#include "support/temp_dir.h"

namespace parlomo::testing {

namespace fs = std::filesystem;

// The process's application, on the offscreen platform, set up as the window road sets it
// up. The process's own profile (where the log goes, where file choosers open) is the scratch
// one of its test session (tests/support/test_session), fixed when the process started; a
// run outside a session would write into the developer's own profile, and stops instead.
inline QApplication& offscreen_application() {
    static const bool ready = [] {
        std::string tmp = fs::temp_directory_path().string();
        while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
        if (profile_paths().state_root.string().rfind(tmp + "/", 0) != 0) {
            std::fprintf(stderr, "The window's tests write the profile of the process (%s): run them in a test "
                         "session of their own, through ctest or tests/support/test_session.\n",
                         profile_paths().state_root.c_str());
            std::exit(2);
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return true;
    }();
    (void)ready;
    return gui::prepare_application();
}

// Qt's own catalogue of a language as the system's Qt has it ("qtbase_de"), read apart from the
// application, for what Qt's texts read in that language; none when the file is not installed.
inline std::unique_ptr<QTranslator> system_qt_catalogue(const QString& name) {
    const QString path = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/" + name + ".qm";
    auto catalogue = std::make_unique<QTranslator>();
    if (!QFileInfo(path).isFile() || !catalogue->load(path)) return nullptr;
    return catalogue;
}

// Runs the event loop for `span`, or until `condition` holds; whether it held.
template <typename Condition>
bool process_events_until(Condition condition, std::chrono::milliseconds span = std::chrono::seconds(10)) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < span.count()) {
        if (condition()) return true;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return condition();
}

inline void process_events_for(std::chrono::milliseconds span) {
    process_events_until([] { return false; }, span);
}

// Typed into `widget` as a user types, one key press per character (a search field reloads at
// each one).
inline void type_keys(QWidget* widget, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

// One status request through the window, once the one on its way (if any) has come back; its
// answer shown, and a warning box it queued opened (and closed by a MessageBoxes watcher).
inline void poll(gui::ParlomoWindow& window) {
    EXPECT_TRUE(process_events_until([&] { return !window._status_pending; }));
    const long long before = window.status_answers;
    window._poll_status();
    EXPECT_TRUE(process_events_until([&] { return window.status_answers > before; }));
    QApplication::processEvents();
}

// Until the window's microphone list shows the capture sources (or the listing has failed):
// the listing runs while the window goes on.
inline bool wait_for_microphones(const gui::ParlomoWindow& window) {
    return process_events_until([&window] { return window._microphones_listed; }, std::chrono::seconds(5));
}

// Every message box that opens is recorded as it shows, and closed with OK once it has stayed
// open for `hold` (timers keep firing meanwhile, inside the box's loop when it runs one). With
// no hold it is closed at the first turn of the event loop after it showed. A test that
// measures a box does it in `before_closing`: a timer of its own might not run at all while
// a loaded machine holds the process back for the whole hold.
class MessageBoxes : public QObject {
public:
    struct Seen {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        Qt::TextFormat format;
        QWidget* parent;
    };

    explicit MessageBoxes(std::chrono::milliseconds hold = std::chrono::milliseconds(0),
                          std::function<void(QMessageBox&)> before_closing = {})
        : _hold(hold), _before_closing(std::move(before_closing)) {
        QApplication::instance()->installEventFilter(this);
        QObject::connect(&_timer, &QTimer::timeout, [this] { check(); });
        _timer.start(5);
    }

    std::vector<Seen> seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* box = qobject_cast<QMessageBox*>(watched);
            if (box && box->isWindow()) {
                seen.push_back({box->icon(), box->windowTitle(), box->text(), box->textFormat(), box->parentWidget()});
                _open.push_back({box, {}});
                _open.back().since.start();
                if (_hold.count() == 0) QTimer::singleShot(0, this, [this] { check(); });
            }
        }
        return false;
    }

private:
    struct Open {
        QPointer<QMessageBox> box;
        QElapsedTimer since;
    };

    void check() {
        for (auto it = _open.begin(); it != _open.end();) {
            if (!it->box || !it->box->isVisible()) {
                it = _open.erase(it);
            } else if (it->since.elapsed() >= _hold.count()) {
                QPointer<QMessageBox> box = it->box;
                _open.erase(it);
                if (_before_closing) _before_closing(*box);
                box->done(QMessageBox::Ok);
                return;  // closing may have run events that changed the list
            } else {
                ++it;
            }
        }
    }

    std::chrono::milliseconds _hold;
    std::function<void(QMessageBox&)> _before_closing;
    QTimer _timer;
    std::vector<Open> _open;
};

// The message boxes on screen now.
inline std::vector<QMessageBox*> open_message_boxes() {
    std::vector<QMessageBox*> open;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible()) open.push_back(box);
    }
    return open;
}
inline int visible_message_boxes() { return static_cast<int>(open_message_boxes().size()); }

// A user profile in a scratch directory: a private runtime directory whose control socket is
// served by a scripted stand-in service, stand-in programs on PATH, and the window's context.
class GuiProfile {
public:
    GuiProfile() {
        offscreen_application();
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
        fs::create_directories(data);
        ::setenv("PATH", programs.bin().c_str(), 1);
    }

    TempDir dir{"parlomo-gui"};
    fs::path run = dir / "run";
    fs::path socket = run / "parlomo.sock";
    fs::path data = dir / "data";
    fs::path settings = dir / "config/settings.json";
    StandInPrograms programs{dir / "programs"};

    // The reply to "status" from now on (the service must be up).
    void set_status(Json reply) {
        std::lock_guard lock(_mutex);
        _status = std::move(reply);
        _status_source = nullptr;
    }
    // The reply to each "status" from now on, worked out as the request comes; `source` is
    // given how many status requests came before.
    void set_status_source(std::function<Json(int n)> source) {
        std::lock_guard lock(_mutex);
        _status_source = std::move(source);
    }
    void set_toggle_reply(Json reply) {
        std::lock_guard lock(_mutex);
        _toggle = std::move(reply);
    }
    // The service holds its answer to "toggle" this long; beyond the client's time-out it
    // never answers as far as the window can tell.
    void set_toggle_delay(std::chrono::milliseconds delay) {
        std::lock_guard lock(_mutex);
        _toggle_delay = delay;
    }
    // How long the window's service client waits at each step.
    std::chrono::milliseconds client_timeout{3000};

    // Brings the stand-in service up on the control socket, or takes it down.
    void start_service() {
        _service = std::make_unique<FakeService>(socket, [this](const std::string& request) {
            std::unique_lock lock(_mutex);
            if (request == "status\n") return json_line(_status_source ? _status_source(_statuses++) : _status) + "\n";
            if (request == "toggle\n") {
                const auto delay = _toggle_delay;
                // A text reply goes out as it is, JSON or not.
                std::string answer = _toggle.is_string() ? _toggle.get<std::string>() : json_line(_toggle) + "\n";
                lock.unlock();
                std::this_thread::sleep_for(delay);
                return answer;
            }
            return json_line(Json{{"ok", false}, {"error_code", "unknown-command"}}) + "\n";
        });
    }
    void stop_service() {
        if (_service) _requests_before = requests();
        _service.reset();
        fs::remove(socket);
    }
    bool service_running() const { return _service != nullptr; }

    // Every request the service received, and how many were `command`.
    std::vector<std::string> requests() const {
        auto seen = _requests_before;
        if (_service) {
            auto more = _service->requests();
            seen.insert(seen.end(), more.begin(), more.end());
        }
        return seen;
    }
    int count(const std::string& command) const {
        int n = 0;
        for (const auto& request : requests()) n += request == command + "\n";
        return n;
    }

    // The context the command line would build, with this profile's paths, the real service
    // client on this profile's socket, and the real service start (systemctl on PATH, and a
    // stand-in program in place of this program's own "daemon").
    GuiContext context() {
        GuiContext context;
        context.settings_path = settings;
        context.data_root = data;
        context.icon_path = dir / "no-icon.png";
        cli::ServiceAddress address{run, socket, client_timeout};
        context.send_daemon = [address](const std::string& command) { return cli::send_daemon(command, address); };
        programs.add("parlomo-daemon");
        cli::DaemonStart how;
        how.fallback = {(programs.bin() / "parlomo-daemon").string(), "daemon"};
        context.start_daemon = [how] { cli::start_daemon(how); };
        context.integrated_server_access = [](int) -> Json { throw std::runtime_error("not in these tests"); };
        context.app_version = "1.5.119";
        return context;
    }

    // A window on this profile's context, once the answer to its first status request is shown.
    std::unique_ptr<gui::ParlomoWindow> window() {
        auto window = std::make_unique<gui::ParlomoWindow>(context());
        EXPECT_TRUE(process_events_until([&] { return window->status_answers > 0; }));
        return window;
    }

    void write_settings(const std::string& text) const {
        fs::create_directories(settings.parent_path());
        write_file(settings, text);
    }

private:
    mutable std::mutex _mutex;
    Json _status = Json{{"ok", true}};
    std::function<Json(int n)> _status_source;
    int _statuses = 0;
    Json _toggle = Json{{"ok", true}, {"status", "starting"}, {"status_code", "starting"}};
    std::chrono::milliseconds _toggle_delay{0};
    std::unique_ptr<FakeService> _service;
    std::vector<std::string> _requests_before;
};

// The window's texts in English, the language of the tests' settings ("en").
inline std::string en(const std::string& key) { return Translator("en").text(key); }
template <typename A, typename... More>
std::string en(const std::string& key, const A& argument, const More&... more) {
    return Translator("en").text(key, argument, more...);
}

// A stand-in pactl whose source listing is `output`, after the shell commands `before`, ending
// with `status`; any other request ends with status 9.
inline void install_pactl(GuiProfile& profile, const std::string& output, int status = 0, const std::string& before = "") {
    const fs::path listing = profile.dir / "pactl-output";
    write_file(listing, output);
    profile.programs.install("pactl", "#!/bin/sh\n" + before + "\n[ \"$*\" = 'list short sources' ] || exit 9\n/bin/cat '" +
                                          listing.string() + "'\nexit " + std::to_string(status) + "\n");
}

// Ends the running event loop, nested ones included, with status 3 should it not end by itself
// within `limit`. It dies with its test, so it can never end a later test's loop.
class LoopWatchdog {
public:
    explicit LoopWatchdog(std::chrono::milliseconds limit) {
        _timer.setSingleShot(true);
        QObject::connect(&_timer, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        _timer.start(limit);
    }

private:
    QTimer _timer;
};

}  // namespace parlomo::testing
