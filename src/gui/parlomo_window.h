// The one main window of the desktop interface: a stack of two pages (the dashboard and the
// preferences), a tray icon, and the status poll that keeps the dashboard in step with the
// dictation service. Everything runs on the GUI thread.
//
// Fields and methods are public: the window's pages are built in separate files that share
// them, and tests drive them directly. Names with a leading underscore are the window's own
// handlers and helpers.
#pragma once

#include <QMainWindow>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "gui/background.h"
#include "gui/gui_context.h"
#include "core/linux_contract.h"
#include "core/process.h"
#include "core/translator.h"
#include "history/linux_history.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QShowEvent;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QSpinBox;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;
class QVBoxLayout;

namespace parlomo::gui {

// How often the window asks the service for its status.
inline constexpr std::chrono::milliseconds STATUS_POLL_INTERVAL{300};
// A toggle that cannot reach the service starts it and tries again at this interval, at most
// TOGGLE_RETRY_ATTEMPTS times; each attempt that fails starts the service again.
inline constexpr std::chrono::milliseconds TOGGLE_RETRY_INTERVAL{500};
inline constexpr int TOGGLE_RETRY_ATTEMPTS = 40;
// The capture-source listing gives up after this long, and reads at most this much of it.
inline constexpr std::chrono::milliseconds MICROPHONE_LISTING_TIMEOUT{2000};
inline constexpr size_t MAX_MICROPHONE_LISTING_BYTES = 1 << 20;
// A copy button says "copied" for this long.
inline constexpr std::chrono::milliseconds COPY_FEEDBACK_DELAY{1500};
// A copied integrated-server key is taken off the clipboard after this long.
inline constexpr std::chrono::milliseconds SERVER_SECRET_CLEAR_DELAY{30000};

// "mm:ss" for an elapsed time in milliseconds; the minutes are never folded into hours and
// a negative time reads "00:00".
QString format_elapsed(long long elapsed_ms);

// A box quotes at most this much of the service's own detail: a longer one would make it
// taller than the screen, its OK button out of reach.
inline constexpr size_t BOX_DETAIL_MAX_LINES = 20;
inline constexpr size_t BOX_DETAIL_MAX_CHARACTERS = 2000;

// The part of a service's detail that a warning box quotes: its first BOX_DETAIL_MAX_LINES
// lines and BOX_DETAIL_MAX_CHARACTERS characters, followed by "…" when anything was cut.
std::string box_detail(std::string_view detail);

// Runs a handler inside the event loop: no exception may cross Qt's event dispatch. An
// unexpected error is reported as "window action failed: <what>: <message>" (standard error
// and the log) and the window keeps running; an interrupt (Ctrl+C in the terminal) ends the
// event loop with status 1.
void guarded(const char* what, const std::function<void()>& handler) noexcept;

// How `guarded` reports an error that ended a window action: "window action failed: <what>:
// <message>" on standard error and in the log, control characters blanked.
void report_window_failure(const char* what, const std::string& message) noexcept;

class ParlomoWindow : public QMainWindow {
public:
    explicit ParlomoWindow(GuiContext context);
    ~ParlomoWindow() override;

    // ---- Shared state -------------------------------------------------------------------
    GuiContext context;
    std::filesystem::path settings_path;
    std::filesystem::path data_root;
    Settings settings;
    std::string saved_language;
    std::unique_ptr<Translator> translator;
    std::unique_ptr<history::HistoryStore> history_store;
    // Set once by _quit: from then on a close is always accepted.
    bool allow_close = false;
    // "model:" or "dictation:" and the detail of the last warning box the poll opened.
    std::string last_error_signature;
    // The copied integrated-server key that closing or quitting takes off the clipboard.
    long long _server_secret_copy_serial = 0;
    QString _server_secret_clipboard_value;
    std::string _client_engine_selection;
    // Every help button with its caption and catalogue key, for refresh_texts.
    std::vector<std::tuple<QPushButton*, QLabel*, std::string>> help_buttons;
    QPushButton* preferences_back_button = nullptr;
    QStackedWidget* stack = nullptr;
    QWidget* dashboard = nullptr;
    QWidget* preferences = nullptr;
    QTimer* poller = nullptr;
    // Every exchange with the service and every service start run here, never on the GUI
    // thread; their outcomes come back to it.
    std::unique_ptr<Background> background;
    // A status request is on its way: a tick meanwhile sends none.
    bool _status_pending = false;
    // Status answers (or failures) shown so far; tests wait on it.
    long long status_answers = 0;
    // Warning boxes wait for the window's first show; the message of the latest episode until
    // then.
    bool _shown_once = false;
    QString _waiting_warning;
    // The one warning box, made when first needed; it runs no loop of its own.
    QMessageBox* _warning_box = nullptr;

    // ---- Dashboard ------------------------------------------------------------------------
    QLabel* engine_badge = nullptr;
    QPushButton* history_button = nullptr;
    QPushButton* settings_button = nullptr;
    QPushButton* dictate_button = nullptr;
    QLabel* status_label = nullptr;
    QLabel* timer_label = nullptr;
    QProgressBar* model_progress = nullptr;
    QComboBox* microphone_combo = nullptr;
    // The capture-source listing on its way: `pactl` runs while the window goes on, and its
    // output is read as it arrives. The GUI thread never waits on it.
    struct MicrophoneListing {
        process::Child child;
        std::string output;
        QSocketNotifier* output_ready = nullptr;
        QTimer* deadline = nullptr;
    };
    std::unique_ptr<MicrophoneListing> _microphone_listing;
    long long _microphone_listing_serial = 0;
    // The list shows the listed sources (or the listing has failed). Until then a Save keeps
    // the stored microphone, which the list cannot show yet.
    bool _microphones_listed = false;

    // ---- Tray -----------------------------------------------------------------------------
    QSystemTrayIcon* tray = nullptr;
    std::unique_ptr<QMenu> tray_menu;  // the icon does not own its menu
    QAction* tray_show = nullptr;
    QAction* tray_dictate = nullptr;
    QAction* tray_history = nullptr;
    QAction* tray_quit = nullptr;

    // ---- Seams ----------------------------------------------------------------------------
    // Whether the desktop shows tray icons at all; closing the window hides it only then.
    std::function<bool()> tray_available;
    std::chrono::milliseconds toggle_retry_interval = TOGGLE_RETRY_INTERVAL;
    int toggle_retry_attempts = TOGGLE_RETRY_ATTEMPTS;
    // Attempts left in the running toggle series (an attempt on its way, or the next one
    // armed); 0 when none runs.
    int _toggle_retries_left = 0;
    // Presses made while a series ran, each owed a toggle of its own once that series is over.
    int _toggle_presses_waiting = 0;

    // ---- Window (main window) ---------------------------------------------------------------
    // The catalogue text of `key` in the current language, with positional arguments.
    template <typename... Arguments>
    QString _text(std::string_view key, const Arguments&... arguments) const {
        return QString::fromStdString(translator->text(key, arguments...));
    }
    std::pair<QFrame*, QHBoxLayout*> _header(bool include_back = false);
    QFrame* _card(QVBoxLayout* layout);
    QFrame* _field(QLabel* label, QWidget* control, const std::string& help_key = "");
    void _show_help(const std::string& key);
    void refresh_texts();
    // Qt's own texts and the window's numbers in the language of the current translator; run
    // whenever the translator is replaced, before the texts are applied.
    void _apply_interface_language();
    void _show_dashboard();
    void _quit();

    // ---- Dashboard and dictate toggle -------------------------------------------------------
    QWidget* _build_dashboard();
    void _load_microphones();
    void _read_microphone_listing(long long serial);
    void _await_microphone_listing_exit(long long serial);
    void _finish_microphone_listing(long long serial, bool listed);
    void _stop_microphone_listing();
    // The default entry of the microphone list, in the current language.
    QString _microphone_default_text() const;
    void _microphone_changed();
    void _toggle();
    void _toggle_attempt();
    // Ends the running series and starts the next waiting press's, if any.
    void _toggle_series_over();
    void _show_history();

    // ---- Status poll ----------------------------------------------------------------------
    void _poll_status();
    // Redraws the dashboard from a status answer; none when the service did not answer.
    void _show_status(const Json* reply);
    void _show_error_once(const std::string& signature, const QString& message);
    // Shows `message` in the one warning box, opening it when it is not open.
    void _show_warning(const QString& message);

    // ---- Tray -----------------------------------------------------------------------------
    void _build_tray();

    // ---- Preferences page -------------------------------------------------------------------
    QLabel* preferences_title = nullptr;
    QLabel* preferences_heading = nullptr;
    QLabel* preferences_intro = nullptr;
    QLabel* role_label = nullptr;
    QComboBox* role_combo = nullptr;
    QLabel* server_port_label = nullptr;
    QSpinBox* server_port = nullptr;
    QFrame* server_port_card = nullptr;
    QLabel* integrated_server_url_label = nullptr;
    QLineEdit* integrated_server_url = nullptr;
    QPushButton* integrated_server_url_copy = nullptr;
    QLabel* integrated_server_token_label = nullptr;
    QLineEdit* integrated_server_token = nullptr;
    QPushButton* integrated_server_token_toggle = nullptr;
    QPushButton* integrated_server_token_copy = nullptr;
    QFrame* integrated_server_access_card = nullptr;
    QLabel* dictation_label = nullptr;
    QComboBox* dictation_combo = nullptr;
    QLabel* ui_language_label = nullptr;
    QComboBox* ui_language_combo = nullptr;
    QLabel* engine_label = nullptr;
    QComboBox* engine_combo = nullptr;
    QLabel* remote_server_title = nullptr;
    QLabel* remote_server_url_label = nullptr;
    QLineEdit* remote_server_url = nullptr;
    QLabel* remote_server_token_label = nullptr;
    QLineEdit* remote_server_token = nullptr;
    QLabel* remote_server_hint = nullptr;
    QFrame* remote_server_card = nullptr;
    QLabel* mode_label = nullptr;
    QComboBox* mode_combo = nullptr;
    QLabel* shortcut_label = nullptr;
    QLineEdit* shortcut_edit = nullptr;
    // What the shortcut field showed when it was last filled, and the stored shortcut that
    // text stands for: a field left as it was keeps the stored text exactly.
    QString _shortcut_shown;
    std::string _shortcut_shown_for;
    QLabel* silence_label = nullptr;
    QCheckBox* silence_enabled = nullptr;
    QDoubleSpinBox* silence_seconds = nullptr;
    QLabel* silence_unit = nullptr;
    QLabel* premium_label = nullptr;
    QComboBox* premium_combo = nullptr;
    QFrame* premium_card = nullptr;
    QLabel* audio_label = nullptr;
    QCheckBox* keep_audio = nullptr;
    QLabel* audio_hint = nullptr;
    QPushButton* vocabulary_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* cancel_button = nullptr;
    // Seams: how long a copy button says "copied", and when a copied key leaves the clipboard.
    std::chrono::milliseconds copy_feedback_delay = COPY_FEEDBACK_DELAY;
    std::chrono::milliseconds server_secret_clear_delay = SERVER_SECRET_CLEAR_DELAY;

    QWidget* _build_preferences();
    void _load_preferences();
    Settings _settings_from_controls() const;
    void _show_preferences();
    // Steps of refresh_texts that belong to the preferences page and its access card.
    void _refresh_preferences_texts();
    void _save_preferences();
    void _cancel_preferences();
    void _update_role_visibility();
    void _engine_selection_changed();
    void _update_premium_visibility();
    void _show_vocabulary();
    // A warning box titled "error.title" for an error that stopped a handler.
    void _show_failure(const std::exception& error);

    // ---- Integrated-server access card ------------------------------------------------------
    void _refresh_integrated_server_access();
    void _toggle_integrated_server_token(bool visible);
    void _copy_integrated_server_url();
    void _copy_integrated_server_token();
    void _clear_integrated_server_clipboard(const QString& expected, long long copy_serial);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Connects `signal` of `sender` to `handler` of this window, inside `guarded`.
    template <typename Sender, typename Signal>
    void _on(Sender* sender, Signal signal, const char* what, void (ParlomoWindow::*handler)());
    void _clear_armed_key();
};

template <typename Sender, typename Signal>
void ParlomoWindow::_on(Sender* sender, Signal signal, const char* what, void (ParlomoWindow::*handler)()) {
    QObject::connect(sender, signal, this, [this, what, handler] { guarded(what, [this, handler] { (this->*handler)(); }); });
}

}  // namespace parlomo::gui
