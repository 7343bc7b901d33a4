// The preferences page: its cards and controls, how they show the settings and read them back,
// Save and Cancel, and the rules that keep the page to the cloud client's choices.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QCoreApplication>
#include <QEvent>
#include <QWheelEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/log.h"
#include "core/unicode.h"
#include "gui/interface_language.h"
#include "gui/parlomo_window.h"
#include "gui/preferences.h"
#include "net/address.h"

namespace parlomo::gui {

bool is_valid_remote_server_url(const std::string& url) {
    // The connection's own parser: an address the page accepts is one the engine can open.
    try {
        net::_parse_server_websocket_url(unicode::trim(url));
        return true;
    } catch (const ValueError&) {
        return false;
    }
}

std::optional<std::string> remote_server_problem(const Settings& updated) {
    if (updated.application_role != "client" || updated.engine != "server") return std::nullopt;
    const std::string url = unicode::trim(updated.server_url);
    const std::string token = unicode::trim(updated.server_token);
    if (url.empty()) return "engine.error.missing-server-url";
    if (token.empty()) return "engine.error.missing-server-token";
    if (!is_valid_remote_server_url(url)) return "engine.error.invalid-server-url";
    return std::nullopt;
}

namespace {

QLabel* muted_label(bool word_wrap) {
    auto* label = new QLabel;
    label->setObjectName("muted");
    label->setWordWrap(word_wrap);
    return label;
}

// Scrolling the page with the wheel must not change a value that the pointer happens to pass
// over: a combo or spin box takes the wheel only once it has the keyboard focus (a click or
// Tab); otherwise the wheel scrolls the page.
class WheelOnlyWithFocus : public QObject {
public:
    explicit WheelOnlyWithFocus(QScrollArea* page) : QObject(page), _page(page) {}

    void watch(QWidget* control) {
        // Not Qt's wheel focus, which the wheel itself would give before this filter is asked.
        control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* control = static_cast<QWidget*>(watched);
        if (control->hasFocus()) return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        QWidget* viewport = _page->viewport();
        QWheelEvent scroll(viewport->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                           wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                           wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
        QCoreApplication::sendEvent(viewport, &scroll);
        return true;  // the control never sees it
    }

private:
    QScrollArea* _page;
};

// The seconds of the silence time-out, written with the interface language's decimal mark. A
// point or a comma typed in its place is that mark too: the box never holds a thousand, so
// neither can be meant as a group separator, and "2.5" typed into a German box must not be 25.
class SecondsBox : public QDoubleSpinBox {
public:
    QValidator::State validate(QString& text, int& position) const override {
        const QString mark = locale().decimalPoint();
        if (mark.size() == 1) {
            for (QChar& c : text) {
                if (c == u'.' || c == u',') c = mark.front();
            }
        }
        return QDoubleSpinBox::validate(text, position);
    }
};

// The selection of a stored value: the item that carries it, else the first item.
void select_data(QComboBox* combo, const QVariant& value) {
    const int index = combo->findData(value);
    combo->setCurrentIndex(index < 0 ? 0 : index);
}

std::string data_text(const QComboBox* combo) { return combo->currentData().toString().toStdString(); }

}  // namespace

QWidget* ParlomoWindow::_build_preferences() {
    auto* page = new QWidget;
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);

    auto [header, header_layout] = _header(true);
    preferences_title = new QLabel;
    preferences_title->setObjectName("brand");
    header_layout->insertWidget(2, preferences_title);
    outer->addWidget(header);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* body = new QWidget;
    auto* root = new QVBoxLayout(body);
    root->setContentsMargins(48, 30, 48, 30);

    preferences_heading = new QLabel;
    preferences_heading->setObjectName("heading");
    preferences_intro = muted_label(true);
    root->addWidget(preferences_heading);
    root->addWidget(preferences_intro);
    root->addSpacing(10);

    // 1. Role
    role_label = new QLabel;
    role_combo = new QComboBox;
    _on(role_combo, &QComboBox::currentIndexChanged, "role", &ParlomoWindow::_update_role_visibility);
    root->addWidget(_field(role_label, role_combo));

    // 2. Port of the integrated server
    server_port_label = new QLabel;
    server_port = new QSpinBox;
    server_port->setRange(1, 65535);
    _on(server_port, &QSpinBox::valueChanged, "server access", &ParlomoWindow::_refresh_integrated_server_access);
    server_port_card = _field(server_port_label, server_port, "overlay.role.port-tooltip");
    root->addWidget(server_port_card);

    // 3. The integrated server's address and key, for the other machines
    integrated_server_url_label = new QLabel;
    integrated_server_url = new QLineEdit;
    integrated_server_url->setReadOnly(true);
    integrated_server_url_copy = new QPushButton;
    _on(integrated_server_url_copy, &QPushButton::clicked, "copy address", &ParlomoWindow::_copy_integrated_server_url);
    integrated_server_token_label = new QLabel;
    integrated_server_token = new QLineEdit;
    // The key can be neither selected nor copied from the field: only its copy button, whose
    // copy leaves the clipboard again, hands it out.
    integrated_server_token->setReadOnly(true);
    integrated_server_token->setFocusPolicy(Qt::NoFocus);
    integrated_server_token->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    integrated_server_token->setContextMenuPolicy(Qt::NoContextMenu);
    integrated_server_token->setEchoMode(QLineEdit::Password);
    integrated_server_token_toggle = new QPushButton;
    integrated_server_token_toggle->setCheckable(true);
    QObject::connect(integrated_server_token_toggle, &QPushButton::toggled, this, [this](bool visible) {
        guarded("show key", [this, visible] { _toggle_integrated_server_token(visible); });
    });
    integrated_server_token_copy = new QPushButton;
    _on(integrated_server_token_copy, &QPushButton::clicked, "copy key", &ParlomoWindow::_copy_integrated_server_token);

    auto* access_layout = new QVBoxLayout;
    auto* access_form = new QFormLayout;
    auto* integrated_url_row = new QWidget;
    auto* integrated_url_layout = new QHBoxLayout(integrated_url_row);
    integrated_url_layout->setContentsMargins(0, 0, 0, 0);
    integrated_url_layout->addWidget(integrated_server_url, 1);
    integrated_url_layout->addWidget(integrated_server_url_copy);
    access_form->addRow(integrated_server_url_label, integrated_url_row);
    auto* integrated_token_row = new QWidget;
    auto* integrated_token_layout = new QHBoxLayout(integrated_token_row);
    integrated_token_layout->setContentsMargins(0, 0, 0, 0);
    integrated_token_layout->addWidget(integrated_server_token, 1);
    integrated_token_layout->addWidget(integrated_server_token_toggle);
    integrated_token_layout->addWidget(integrated_server_token_copy);
    access_form->addRow(integrated_server_token_label, integrated_token_row);
    access_layout->addLayout(access_form);
    integrated_server_access_card = _card(access_layout);
    root->addWidget(integrated_server_access_card);

    // 4. Dictation language
    dictation_label = new QLabel;
    dictation_combo = new QComboBox;
    root->addWidget(_field(dictation_label, dictation_combo, "overlay.help.language"));

    // 5. Interface language
    ui_language_label = new QLabel;
    ui_language_combo = new QComboBox;
    root->addWidget(_field(ui_language_label, ui_language_combo));

    // 6. Engine
    engine_label = new QLabel;
    engine_combo = new QComboBox;
    _on(engine_combo, &QComboBox::currentIndexChanged, "engine", &ParlomoWindow::_engine_selection_changed);
    root->addWidget(_field(engine_label, engine_combo, "overlay.help.engine"));

    // 7. Remote server
    remote_server_title = new QLabel;
    remote_server_url_label = new QLabel;
    remote_server_url = new QLineEdit;
    remote_server_url->setPlaceholderText(QStringLiteral("wss://transcription.example.com/v1/realtime"));
    remote_server_token_label = new QLabel;
    remote_server_token = new QLineEdit;
    remote_server_token->setEchoMode(QLineEdit::Password);
    remote_server_token->setPlaceholderText(QStringLiteral("••••••••"));
    remote_server_hint = muted_label(true);
    auto* remote_layout = new QVBoxLayout;
    remote_layout->addWidget(remote_server_title);
    auto* remote_form = new QFormLayout;
    remote_form->addRow(remote_server_url_label, remote_server_url);
    remote_form->addRow(remote_server_token_label, remote_server_token);
    remote_layout->addLayout(remote_form);
    remote_layout->addWidget(remote_server_hint);
    remote_server_card = _card(remote_layout);
    root->addWidget(remote_server_card);

    // 8. Mode and 9. shortcut
    mode_label = new QLabel;
    mode_combo = new QComboBox;
    root->addWidget(_field(mode_label, mode_combo, "overlay.help.mode"));
    shortcut_label = new QLabel;
    shortcut_edit = new QLineEdit;
    root->addWidget(_field(shortcut_label, shortcut_edit, "overlay.help.shortcut"));

    // A card whose caption row carries a help button made here rather than by _field.
    auto title_row = [this](QLabel* caption, const std::string& help_key) {
        auto* row = new QHBoxLayout;
        row->addWidget(caption);
        row->addStretch();
        auto* help = new QPushButton(QStringLiteral("?"));
        help->setObjectName("help");
        QObject::connect(help, &QPushButton::clicked, this,
                         [this, help_key] { guarded("help", [this, &help_key] { _show_help(help_key); }); });
        help_buttons.emplace_back(help, caption, help_key);
        row->addWidget(help);
        return row;
    };

    // 10. Silence
    silence_label = new QLabel;
    silence_enabled = new QCheckBox;
    silence_seconds = new SecondsBox;
    silence_seconds->setRange(0.5, 30.0);
    silence_seconds->setSingleStep(0.5);
    silence_unit = new QLabel;
    auto* silence_layout = new QVBoxLayout;
    silence_layout->addLayout(title_row(silence_label, "overlay.help.auto-stop"));
    auto* silence_row = new QHBoxLayout;
    silence_row->addWidget(silence_enabled);
    silence_row->addStretch();
    silence_row->addWidget(silence_seconds);
    silence_row->addWidget(silence_unit);
    silence_layout->addLayout(silence_row);
    root->addWidget(_card(silence_layout));

    // 11. Premium output
    premium_label = new QLabel;
    premium_combo = new QComboBox;
    auto* premium_layout = new QVBoxLayout;
    premium_layout->addLayout(title_row(premium_label, "overlay.help.premium-output"));
    premium_layout->addWidget(premium_combo);
    premium_card = _card(premium_layout);
    root->addWidget(premium_card);

    // 12. Audio
    audio_label = new QLabel;
    keep_audio = new QCheckBox;
    audio_hint = muted_label(false);
    auto* audio_layout = new QVBoxLayout;
    audio_layout->addWidget(audio_label);
    audio_layout->addWidget(keep_audio);
    audio_layout->addWidget(audio_hint);
    root->addWidget(_card(audio_layout));

    root->addStretch();
    auto* wheel_filter = new WheelOnlyWithFocus(scroll);
    for (auto* combo : body->findChildren<QComboBox*>()) wheel_filter->watch(combo);
    for (auto* spin : body->findChildren<QAbstractSpinBox*>()) wheel_filter->watch(spin);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(48, 16, 48, 22);
    vocabulary_button = new QPushButton;
    save_button = new QPushButton;
    save_button->setObjectName("primary");
    cancel_button = new QPushButton;
    _on(vocabulary_button, &QPushButton::clicked, "vocabulary", &ParlomoWindow::_show_vocabulary);
    _on(save_button, &QPushButton::clicked, "save preferences", &ParlomoWindow::_save_preferences);
    _on(cancel_button, &QPushButton::clicked, "cancel preferences", &ParlomoWindow::_cancel_preferences);
    actions->addWidget(vocabulary_button);
    actions->addStretch();
    actions->addWidget(cancel_button);
    actions->addWidget(save_button);
    outer->addLayout(actions);
    return page;
}

void ParlomoWindow::_refresh_preferences_texts() {
    auto set = [this](auto* widget, std::string_view key) { widget->setText(_text(key)); };
    set(preferences_title, "settings.window.title");
    set(preferences_heading, "settings.heading.title");
    set(preferences_intro, "settings.heading.introduction");
    set(role_label, "overlay.role.caption");
    set(server_port_label, "overlay.role.port-caption");

    set(integrated_server_url_label, "settings.server.lan-address");
    set(integrated_server_token_label, "settings.server.access-key");
    set(integrated_server_url_copy, "settings.server.copy-address");
    set(integrated_server_token_copy, "settings.server.copy-key");
    _toggle_integrated_server_token(integrated_server_token_toggle->isChecked());

    set(dictation_label, "settings.dictation-language.label");
    set(ui_language_label, "settings.ui-language.label");
    set(engine_label, "settings.engine.label");
    set(remote_server_title, "mac.settings.server.title");
    set(remote_server_url_label, "mac.settings.server.url");
    set(remote_server_token_label, "mac.settings.server.token");
    set(remote_server_hint, "mac.settings.server.hint");
    set(mode_label, "settings.mode.label");
    set(shortcut_label, "settings.shortcut.label");
    set(silence_label, "settings.silence.label");
    set(silence_enabled, "settings.silence.enable");
    set(silence_unit, "settings.silence.seconds");
    set(premium_label, "overlay.premium-output.caption");
    set(audio_label, "settings.audio.label");
    set(keep_audio, "settings.audio.enable");
    set(audio_hint, "settings.audio.hint");

    // The action row; the caller sets the help buttons' texts, which these do not affect.
    set(vocabulary_button, "overlay.button.vocabulary");
    set(save_button, "vocabulary.action.save");
    set(cancel_button, "common.cancel");
}

void ParlomoWindow::_load_preferences() {
    role_combo->blockSignals(true);
    role_combo->clear();
    role_combo->addItem(_text("overlay.role.client"), QStringLiteral("client"));
    select_data(role_combo, QString::fromStdString(settings.application_role));
    role_combo->blockSignals(false);

    // Not blocked: a change of the port refreshes the access card.
    server_port->setValue(settings.server_port);

    dictation_combo->blockSignals(true);
    dictation_combo->clear();
    for (const auto& [code, key] : DICTATION_OPTIONS) {
        dictation_combo->addItem(_text(key), QString::fromUtf8(code.data(), static_cast<int>(code.size())));
    }
    select_data(dictation_combo, QString::fromStdString(settings.dictation_language));
    dictation_combo->blockSignals(false);

    ui_language_combo->blockSignals(true);
    ui_language_combo->clear();
    ui_language_combo->addItem(_text("settings.ui-language.auto"), QStringLiteral("auto"));
    for (const auto& [code, name] : SUPPORTED_UI_LANGUAGES) {
        ui_language_combo->addItem(QString::fromUtf8(name.data(), static_cast<int>(name.size())),
                                   QString::fromUtf8(code.data(), static_cast<int>(code.size())));
    }
    select_data(ui_language_combo, QString::fromStdString(settings.ui_language));
    ui_language_combo->blockSignals(false);

    _client_engine_selection = settings.engine == "cloud" ? "cloud" : "local";

    engine_combo->blockSignals(true);
    engine_combo->clear();
    engine_combo->addItem(_text("destination.cloud"), QStringLiteral("cloud"));
    select_data(engine_combo, QString::fromStdString(_client_engine_selection));
    engine_combo->blockSignals(false);

    remote_server_url->setText(QString::fromStdString(settings.server_url));
    remote_server_token->setText(QString::fromStdString(settings.server_token));

    mode_combo->clear();
    mode_combo->addItem(_text("settings.mode.hold"), QStringLiteral("hold"));
    mode_combo->addItem(_text("settings.mode.double-press"), QStringLiteral("double-press"));
    mode_combo->addItem(_text("settings.mode.toggle"), QStringLiteral("toggle"));
    select_data(mode_combo, QString::fromStdString(settings.shortcut_mode));

    // As the interface language writes it ("Strg+Alt+D" in German); stored in Qt's portable
    // form all the same.
    _shortcut_shown_for = settings.shortcut;
    _shortcut_shown = shortcut_shown(settings.shortcut);
    shortcut_edit->setText(_shortcut_shown);

    // With the time-out off the box shows three seconds, ready for the box to be ticked.
    const int timeout = settings.silence_timeout_ms;
    silence_enabled->setChecked(timeout > 0);
    silence_seconds->setValue(timeout == 0 ? 3.0 : std::max(0.5, timeout / 1000.0));

    premium_combo->clear();
    premium_combo->addItem(_text("overlay.premium-output.live"), false);
    premium_combo->addItem(_text("overlay.premium-output.corrected"), true);
    premium_combo->setCurrentIndex(settings.premium_final_correction ? 1 : 0);

    keep_audio->setChecked(settings.keep_audio);

    _update_role_visibility();
    _update_premium_visibility();
}

Settings ParlomoWindow::_settings_from_controls() const {
    Settings updated = settings;
    updated.ui_language = data_text(ui_language_combo);
    updated.dictation_language = data_text(dictation_combo);
    updated.application_role = data_text(role_combo);
    updated.server_port = server_port->value();
    const std::string client_engine =
        updated.application_role == "server" ? _client_engine_selection : data_text(engine_combo);
    updated.engine = client_engine == "local" && !unicode::trim(remote_server_url->text().toStdString()).empty()
                         ? "server"
                         : client_engine;
    updated.server_url = remote_server_url->text().toStdString();
    updated.server_token = remote_server_token->text().toStdString();
    const QString shortcut = shortcut_edit->text();
    updated.shortcut = shortcut == _shortcut_shown ? _shortcut_shown_for : shortcut_stored(shortcut);
    updated.shortcut_mode = data_text(mode_combo);
    // Rounded, not truncated: the box's 2.01 is 2.0099999… in binary and must stay 2010 ms.
    updated.silence_timeout_ms =
        silence_enabled->isChecked() ? static_cast<int>(std::lround(silence_seconds->value() * 1000.0)) : 0;
    updated.premium_final_correction = premium_combo->currentData().toBool();
    updated.keep_audio = keep_audio->isChecked();
    // Before the capture sources are listed the list cannot show the stored microphone: it is
    // kept as it is (the list's default entry is all that the user could have chosen, and
    // choosing it empties the record's microphone at once).
    updated.microphone =
        _microphones_listed ? microphone_combo->currentData().toString().toStdString() : settings.microphone;
    return updated;
}

void ParlomoWindow::_show_preferences() {
    _load_preferences();
    stack->setCurrentWidget(preferences);
    show();
    raise();
}

void ParlomoWindow::_show_failure(const std::exception& error) {
    QMessageBox::warning(this, _text("error.title"), QString::fromStdString(error_text(error)));
}

void ParlomoWindow::_save_preferences() {
    const Settings updated = _settings_from_controls();
    if (auto problem = remote_server_problem(updated)) {
        QMessageBox::warning(this, _text("error.title"), _text(*problem));
        return;
    }

    // The interface language is loaded before anything is written: a language whose catalogue
    // is not installed must never reach the file, since every later start of the window would
    // then fail.
    std::unique_ptr<Translator> next;
    try {
        next = std::make_unique<Translator>(normalize_settings(updated).ui_language, context.repository_root);
        settings = save_settings(settings_path, updated);
    } catch (const std::exception& error) {
        log("preferences not saved: " + unicode::without_controls(error_text(error)));
        _show_failure(error);
        return;
    }
    saved_language = settings.ui_language;
    translator = std::move(next);
    _apply_interface_language();
    refresh_texts();
    _load_microphones();
    // A service that is not running reads the file when it starts. Its answer is not awaited.
    if (context.send_daemon) {
        background->run([send = context.send_daemon]() -> Background::Then {
            try {
                (void)send("reload-settings");
            } catch (const std::exception&) {
            }
            return {};
        });
    }
    _show_dashboard();
}

void ParlomoWindow::_cancel_preferences() {
    settings = load_settings(settings_path);
    try {
        translator = std::make_unique<Translator>(settings.ui_language, context.repository_root);
    } catch (const std::exception& error) {
        // The file names a language that is not installed: the page and its texts stay.
        log("preferences not reloaded: " + unicode::without_controls(error_text(error)));
        _show_failure(error);
        return;
    }
    _apply_interface_language();
    _load_preferences();
    refresh_texts();
    _show_dashboard();
}

void ParlomoWindow::_update_role_visibility() {
    role_combo->setVisible(false);
    role_label->setVisible(false);
    server_port_card->setVisible(false);
    integrated_server_access_card->setVisible(false);
    engine_combo->setEnabled(false);
    _update_premium_visibility();
}

void ParlomoWindow::_engine_selection_changed() {
    if (role_combo->currentData().toString() != QStringLiteral("server")) {
        const std::string engine = data_text(engine_combo);
        if (engine == "local" || engine == "cloud") _client_engine_selection = engine;
    }
    _update_premium_visibility();
}

void ParlomoWindow::_update_premium_visibility() {
    vocabulary_button->setVisible(false);
    premium_card->setVisible(true);
    remote_server_card->setVisible(false);
}

}  // namespace parlomo::gui
