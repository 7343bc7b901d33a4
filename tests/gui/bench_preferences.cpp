// What the preferences page costs the user, each beside its floor in the same run, taken in
// turn so that both see the same machine load (Qt's offscreen platform, a scratch profile):
//   open  the settings button to the filled page, painted; floor: a bare Qt stack switched to a
//         page whose plain combos get as many items, painted the same way
//   save  Save to the dashboard: the settings file written, every text refreshed, the
//         microphones listed again (a stand-in `pactl`) and "reload-settings" sent to a stand-in
//         service on a real control socket; floor: the bare work a save cannot avoid, the same
//         file text written and renamed, the same `pactl` spawned and waited for, and one
//         request on the same socket
//   open, silent service  the settings button to the page shown, while the service takes
//         every request and never answers; floor: the same with a service that answers at once.
//         The click lands at a different moment of the 300 ms poll each time, and its time runs
//         from when it was due, so a GUI thread held by the poll would count in full
// Ratio of medians. Run through scripts/bench, or by hand:
//   tests/gui/preferences_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QTimer>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "cli/client.h"
#include "gui/gui_context.h"
#include "core/linux_contract.h"
#include "gui/application.h"
#include "gui/parlomo_window.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using parlomo::testing::TempDir;

constexpr int PAIRS = 40;
constexpr int WARM_UP = 5;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double ms_of(const std::function<void()>& work) {
    const auto started = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// A scratch profile, the offscreen application, a stand-in `pactl` and a stand-in service.
struct Profile {
    TempDir dir{"parlomo-bench-preferences"};
    fs::path run = dir / "run";
    fs::path socket = run / "parlomo.sock";
    fs::path settings = dir / "config/parlomo/settings.json";
    fs::path pactl = dir / "bin/pactl";
    std::unique_ptr<parlomo::testing::FakeService> service;

    Profile() {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("PATH", (dir / "bin").c_str(), 1);
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
        fs::create_directories(pactl.parent_path());
        std::ofstream(pactl) << "#!/bin/sh\nprintf '1\\tmic-a\\tm\\n2\\tmic-b\\tm\\n'\n";
        ::chmod(pactl.c_str(), 0755);
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << R"({"ui_language": "en"})" << "\n";
        service = std::make_unique<parlomo::testing::FakeService>(
            socket, [](const std::string&) { return std::string("{\"ok\": true}\n"); });
        parlomo::gui::prepare_application();
    }

    parlomo::GuiContext context() const {
        parlomo::GuiContext context;
        context.settings_path = settings;
        context.data_root = dir / "data";
        context.icon_path = dir / "no-icon.png";
        parlomo::cli::ServiceAddress address{run, socket, std::chrono::milliseconds(3000)};
        context.send_daemon = [address](const std::string& command) {
            return parlomo::cli::send_daemon(command, address);
        };
        context.start_daemon = [] {};
        context.app_version = "1.5.119";
        return context;
    }
};

// The floor of opening: a two-page stack whose second page holds plain widgets of the same
// kinds, its combos refilled with as many items as the preferences' combos get.
class FloorWindow {
public:
    FloorWindow() {
        _stack = new QStackedWidget;
        _window.setCentralWidget(_stack);
        _stack->addWidget(new QWidget);
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        for (int i = 0; i < 6; ++i) layout->addWidget(_combos.emplace_back(new QComboBox));
        layout->addWidget(_spin = new QSpinBox);
        layout->addWidget(_seconds = new QDoubleSpinBox);
        for (int i = 0; i < 3; ++i) layout->addWidget(_edits.emplace_back(new QLineEdit));
        for (int i = 0; i < 2; ++i) layout->addWidget(_checks.emplace_back(new QCheckBox));
        _page = page;
        _stack->addWidget(page);
        _window.resize(820, 610);
        _window.show();
    }

    void open() {
        static const int ITEMS[] = {1, 28, 24, 1, 3, 2};
        for (size_t c = 0; c < _combos.size(); ++c) {
            _combos[c]->clear();
            for (int i = 0; i < ITEMS[c]; ++i) _combos[c]->addItem(QStringLiteral("Item %1").arg(i), i);
            _combos[c]->setCurrentIndex(0);
        }
        _spin->setValue(8765);
        _seconds->setValue(3.0);
        for (auto* edit : _edits) edit->setText(QStringLiteral("text"));
        for (auto* check : _checks) check->setChecked(true);
        _stack->setCurrentWidget(_page);
        QApplication::processEvents();
    }

    void back() {
        _stack->setCurrentIndex(0);
        QApplication::processEvents();
    }

private:
    QMainWindow _window;
    QStackedWidget* _stack;
    QWidget* _page;
    std::vector<QComboBox*> _combos;
    QSpinBox* _spin;
    QDoubleSpinBox* _seconds;
    std::vector<QLineEdit*> _edits;
    std::vector<QCheckBox*> _checks;
};

void report(benchmark::State& state, const char* label, const std::vector<double>& ours,
            const std::vector<double>& floors) {
    state.SetLabel(label);
    state.counters["ms"] = median(ours);
    state.counters["floor_ms"] = median(floors);
    state.counters["ratio"] = median(ours) / median(floors);
    state.counters["max_ms"] = *std::max_element(ours.begin(), ours.end());
}

template <typename Ours, typename Floor>
void in_turn(const Ours& ours_once, const Floor& floor_once, std::vector<double>& ours, std::vector<double>& floors) {
    for (int i = 0; i < WARM_UP + PAIRS; ++i) {
        double a, b;
        if (i % 2) {
            a = ours_once();
            b = floor_once();
        } else {
            b = floor_once();
            a = ours_once();
        }
        if (i < WARM_UP) continue;
        ours.push_back(a);
        floors.push_back(b);
    }
}

void PreferencesOpen(benchmark::State& state) {
    Profile profile;
    parlomo::gui::ParlomoWindow window(profile.context());
    window.show();
    FloorWindow floor;
    QApplication::processEvents();
    std::vector<double> ours, floors;
    for (auto _ : state) {
        in_turn(
            [&] {
                window._show_dashboard();
                QApplication::processEvents();
                return ms_of([&] {
                    window.settings_button->click();
                    QApplication::processEvents();
                });
            },
            [&] {
                floor.back();
                return ms_of([&] { floor.open(); });
            },
            ours, floors);
    }
    report(state, "settings button -> filled page (vs a bare Qt page filled alike)", ours, floors);
}
BENCHMARK(PreferencesOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

// From the moment a click on the settings button is due, `delay_ms` from now, to the page
// shown and painted.
double settings_click_latency(parlomo::gui::ParlomoWindow& window, int delay_ms) {
    window._show_dashboard();
    QApplication::processEvents();
    QEventLoop loop;
    double latency = -1;
    const auto due = Clock::now() + std::chrono::milliseconds(delay_ms);
    QTimer::singleShot(delay_ms, Qt::PreciseTimer, &loop, [&] {
        window.settings_button->click();
        QApplication::processEvents();
        if (window.stack->currentWidget() == window.preferences) {
            latency = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
        }
        loop.quit();
    });
    loop.exec();
    return latency;
}

void PreferencesOpenSilentService(benchmark::State& state) {
    Profile silent_profile;
    silent_profile.service.reset();
    fs::remove(silent_profile.socket);
    silent_profile.service =
        std::make_unique<parlomo::testing::FakeService>(silent_profile.socket, parlomo::testing::FakeService::Mode::Silent);
    parlomo::gui::ParlomoWindow silent(silent_profile.context());
    silent.show();
    Profile answering_profile;
    parlomo::gui::ParlomoWindow answering(answering_profile.context());
    answering.show();
    QApplication::processEvents();
    std::vector<double> ours, floors;
    int turn = 0;
    for (auto _ : state) {
        in_turn(
            [&] { return settings_click_latency(silent, 7 + (turn++ * 37) % 300); },
            [&] { return settings_click_latency(answering, 7 + (turn * 37) % 300); }, ours, floors);
    }
    if (std::count(ours.begin(), ours.end(), -1.0) || std::count(floors.begin(), floors.end(), -1.0)) {
        state.SkipWithError("the page did not show");
    }
    report(state, "settings button -> page shown, service never answers (vs one that answers at once)", ours, floors);
}
BENCHMARK(PreferencesOpenSilentService)->Iterations(1)->Unit(benchmark::kMillisecond);

// A minimal client: connect, send, read the answer once, close.
void request_once(const fs::path& socket_path, const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char reply[65536];
        (void)::recv(fd, reply, sizeof reply, 0);
    }
    ::close(fd);
}

// The bare work of a save: the file through a temporary and a rename, the listing program
// spawned and waited for, one request on the control socket.
double floor_save(const Profile& profile, const std::string& text) {
    return ms_of([&] {
        const fs::path temporary = profile.settings.string() + ".floor";
        {
            std::ofstream out(temporary);
            out << text;
        }
        ::chmod(temporary.c_str(), 0600);
        ::rename(temporary.c_str(), profile.settings.c_str());
        pid_t pid = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(profile.pactl.c_str()), const_cast<char*>("list"),
                        const_cast<char*>("short"), const_cast<char*>("sources"), nullptr};
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
        posix_spawn_file_actions_destroy(&actions);
        request_once(profile.socket, "reload-settings\n");
    });
}

void PreferencesSave(benchmark::State& state) {
    Profile profile;
    parlomo::gui::ParlomoWindow window(profile.context());
    window.show();
    QApplication::processEvents();
    const std::string text = parlomo::settings_file_text(window.settings);
    std::vector<double> ours, floors;
    for (auto _ : state) {
        in_turn(
            [&] {
                window._show_preferences();
                QApplication::processEvents();
                return ms_of([&] {
                    window.save_button->click();
                    QApplication::processEvents();
                });
            },
            [&] { return floor_save(profile, text); }, ours, floors);
    }
    if (window.stack->currentWidget() != window.dashboard) state.SkipWithError("the save did not complete");
    report(state, "Save -> dashboard: file, texts, microphones, reload (vs the bare write, spawn and request)", ours, floors);
}
BENCHMARK(PreferencesSave)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
