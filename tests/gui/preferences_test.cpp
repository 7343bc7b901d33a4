// The preferences page: its build, the controls filled from the settings file in the
// interface language, the record they read back, Save (file, language, microphones, reload
// request) and Cancel, against a stand-in service on a real control socket.
#include <sys/stat.h>
#include <zlib.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QSpinBox>
#include <QStackedWidget>

#include <functional>

#include "core/base64.h"
#include "core/errors.h"
#include "gui/interface_language.h"
#include "gui/preferences.h"
#include "gui_test_support.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;

// A complete catalogue pair for `code` under a repository root, every text marked with the
// code, so that a window in that language shows which catalogue it reads.
void install_catalogue(const fs::path& repository, const std::string& code) {
    // The lines catalogue is gzip-compressed; beside it, at a second path, sits an overrides file.
    // Both must exist for the language to count as installed.
    const fs::path lines = repository / "assets/localization" / (code + ".parlomo-l10n.gz");
    const fs::path overrides = repository / "client-mac/Sources/ParlomoCore/Resources/locales" / (code + ".json");
    fs::create_directories(lines.parent_path());
    fs::create_directories(overrides.parent_path());
    gzFile out = gzopen(lines.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const Translator english("en");
    // Every key of the English catalogue is written once, so the installed language has a text for
    // each key the window asks for. For code "de", the English text "Save" becomes "de:Save",
    // base64-encoded after a tab behind its key.
    for (const auto& [key, text] : english.catalogue()) {
        const std::string marked = code + ":" + text;
        const std::string line = key + "\t" + base64_encode(marked) + "\n";
        gzwrite(out, line.data(), static_cast<unsigned>(line.size()));
    }
    gzclose(out);
    // An empty JSON object, so the language has no overrides and its texts are the marked lines
    // alone.
    write_file(overrides, "{}");
}

// A stand-in `pactl` that lists two capture sources and a monitor.
std::string tr(const std::string& language, const std::string& key) { return Translator(language).text(key); }

class Preferences : public ::testing::Test {
protected:
    void SetUp() override {
        install_pactl(profile, "1\tmic-a\tmodule\n2\tmic-b\tmodule\n3\tout.monitor\tmodule\n");
        profile.start_service();
    }

    // Every call builds a new window from the profile's current settings file, with the repository
    // root pointing at the test's own catalogues. The wait is an EXPECT, so a window is returned
    // even when its microphone list never fills.
    std::unique_ptr<gui::ParlomoWindow> window() {
        auto context = profile.context();
        context.repository_root = repository;
        auto made = std::make_unique<gui::ParlomoWindow>(context);
        EXPECT_TRUE(wait_for_microphones(*made));
        return made;
    }

    // The settings file is read and parsed again on each call, so each check sees what the last
    // Save wrote.
    Json saved() const { return parse_json(read_file(profile.settings)); }

    GuiProfile profile;
    // Initialised after profile, as members are, so it is a subdirectory of the profile's scratch
    // directory; install_catalogue writes under it.
    fs::path repository = profile.dir / "repo";
};

template <typename T>
T* widget_at(QLayout* layout, int index) {
    return qobject_cast<T*>(layout->itemAt(index)->widget());
}

TEST_F(Preferences, the_page_holds_its_header_twelve_cards_and_the_actions_in_order) {
    profile.write_settings(R"({"ui_language": "fr"})");
    auto w = window();
    auto* outer = qobject_cast<QVBoxLayout*>(w->preferences->layout());
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->contentsMargins(), QMargins(0, 0, 0, 0));
    ASSERT_EQ(outer->count(), 3);

    // Header: back button, brand, page title (styled like the brand), stretch.
    auto* header = widget_at<QFrame>(outer, 0);
    ASSERT_NE(header, nullptr);
    auto* header_row = qobject_cast<QHBoxLayout*>(header->layout());
    ASSERT_EQ(header_row->count(), 4);
    EXPECT_EQ(widget_at<QPushButton>(header_row, 0), w->preferences_back_button);
    EXPECT_EQ(widget_at<QLabel>(header_row, 1)->text(), "Parlomo");
    EXPECT_EQ(widget_at<QLabel>(header_row, 2), w->preferences_title);
    EXPECT_EQ(w->preferences_title->objectName(), "brand");
    EXPECT_NE(header_row->itemAt(3)->spacerItem(), nullptr);

    // Only the column scrolls; it takes the area's width and ends with a stretch.
    auto* scroll = widget_at<QScrollArea>(outer, 1);
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->widgetResizable());
    auto* root = qobject_cast<QVBoxLayout*>(scroll->widget()->layout());
    EXPECT_EQ(root->contentsMargins(), QMargins(48, 30, 48, 30));
    // Heading and intro, one fixed spacer, twelve cards, and the closing stretch: 2 + 1 + 12 + 1 =
    // 16 items, so the cards sit at indices 3 to 14 and the stretch at 15.
    ASSERT_EQ(root->count(), 2 + 1 + 12 + 1);
    EXPECT_EQ(widget_at<QLabel>(root, 0), w->preferences_heading);
    EXPECT_EQ(w->preferences_heading->objectName(), "heading");
    EXPECT_EQ(widget_at<QLabel>(root, 1), w->preferences_intro);
    EXPECT_TRUE(w->preferences_intro->wordWrap());
    EXPECT_EQ(root->itemAt(2)->spacerItem()->sizeHint().height(), 10);
    std::vector<QFrame*> cards;
    for (int i = 3; i < 15; ++i) {
        cards.push_back(widget_at<QFrame>(root, i));
        ASSERT_NE(cards.back(), nullptr);
        EXPECT_EQ(cards.back()->objectName(), "card");
    }
    EXPECT_NE(root->itemAt(15)->spacerItem(), nullptr);
    const std::vector<QWidget*> in_card = {w->role_combo,     w->server_port,   w->integrated_server_url,
                                           w->dictation_combo, w->ui_language_combo, w->engine_combo,
                                           w->remote_server_url, w->mode_combo,  w->shortcut_edit,
                                           w->silence_seconds, w->premium_combo, w->keep_audio};
    // Cards and controls pair by index: the first card holds the role combo, the second the port,
    // and so on down to the last card, which holds the keep-audio box.
    for (size_t i = 0; i < cards.size(); ++i) EXPECT_TRUE(cards[i]->isAncestorOf(in_card[i])) << "card " << i + 1;
    EXPECT_EQ(cards[1], w->server_port_card);
    EXPECT_EQ(cards[2], w->integrated_server_access_card);
    EXPECT_EQ(cards[6], w->remote_server_card);
    EXPECT_EQ(cards[10], w->premium_card);

    // Actions: vocabulary, space, Cancel, Save (the primary one).
    auto* actions = qobject_cast<QHBoxLayout*>(outer->itemAt(2)->layout());
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->contentsMargins(), QMargins(48, 16, 48, 22));
    ASSERT_EQ(actions->count(), 4);
    EXPECT_EQ(widget_at<QPushButton>(actions, 0), w->vocabulary_button);
    EXPECT_NE(actions->itemAt(1)->spacerItem(), nullptr);
    EXPECT_EQ(widget_at<QPushButton>(actions, 2), w->cancel_button);
    EXPECT_EQ(widget_at<QPushButton>(actions, 3), w->save_button);
    EXPECT_EQ(w->save_button->objectName(), "primary");

    // What the controls let the user enter, and the key field that hands nothing out.
    EXPECT_EQ(w->server_port->minimum(), 1);
    EXPECT_EQ(w->server_port->maximum(), 65535);
    EXPECT_EQ(w->silence_seconds->minimum(), 0.5);
    EXPECT_EQ(w->silence_seconds->maximum(), 30.0);
    EXPECT_EQ(w->silence_seconds->singleStep(), 0.5);
    EXPECT_EQ(w->silence_seconds->decimals(), 2);
    EXPECT_EQ(w->silence_seconds->suffix(), "");
    EXPECT_TRUE(w->integrated_server_url->isReadOnly());
    // The integrated server's address is read-only but can still take focus, so it can be selected
    // and copied. The token field below can take neither focus, mouse events nor a context menu,
    // so its hidden text cannot be selected or copied out.
    EXPECT_NE(w->integrated_server_url->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(w->integrated_server_token->isReadOnly());
    EXPECT_EQ(w->integrated_server_token->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(w->integrated_server_token->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(w->integrated_server_token->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_EQ(w->integrated_server_token->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(w->integrated_server_token_toggle->isCheckable());
    EXPECT_EQ(w->remote_server_token->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w->remote_server_token->placeholderText(), "••••••••");
    EXPECT_TRUE(w->remote_server_url->placeholderText().startsWith("wss://"));
    EXPECT_TRUE(w->remote_server_url->placeholderText().endsWith("/v1/realtime"));
    EXPECT_FALSE(w->audio_hint->wordWrap());

    // Only the cloud client's choices show; the role card's frame stays, empty.
    for (QWidget* hidden : std::vector<QWidget*>{w->role_combo, w->role_label, w->server_port_card,
                                                 w->integrated_server_access_card, w->remote_server_card,
                                                 w->vocabulary_button}) {
        EXPECT_TRUE(hidden->isHidden());
    }
    // The first card stays shown even though its role combo and label are hidden; the assertion
    // before it proves that it is the frame that is kept.
    EXPECT_FALSE(cards[0]->isHidden());
    EXPECT_FALSE(w->premium_card->isHidden());
    EXPECT_FALSE(w->engine_combo->isEnabled());
    EXPECT_FALSE(w->silence_seconds->isHidden());

    // Seven help buttons, each opening its own text; the caption in the accessible name.
    const std::vector<std::string> keys = {"overlay.role.port-tooltip", "overlay.help.language",
                                           "overlay.help.engine",       "overlay.help.mode",
                                           "overlay.help.shortcut",     "overlay.help.auto-stop",
                                           "overlay.help.premium-output"};
    ASSERT_EQ(w->help_buttons.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        auto [button, caption, key] = w->help_buttons[i];
        EXPECT_EQ(key, keys[i]);
        EXPECT_EQ(button->toolTip().toStdString(), tr("fr", key));
        // The accessible name is the catalogue's "accessible-name" text, filled with the caption
        // shown beside the button.
        EXPECT_EQ(button->accessibleName().toStdString(),
                  Translator("fr").text("overlay.help.accessible-name", caption->text().toStdString()));
        // A new recorder for each button, so seen holds only the box that this click opened.
        MessageBoxes boxes;
        button->click();
        ASSERT_EQ(boxes.seen.size(), 1u) << key;
        EXPECT_EQ(boxes.seen[0].title.toStdString(), tr("fr", "error.title"));
        EXPECT_EQ(boxes.seen[0].text.toStdString(), tr("fr", key));
    }
    EXPECT_EQ(w->silence_label->text().toStdString(), tr("fr", "settings.silence.label"));
    EXPECT_EQ(w->save_button->text().toStdString(), tr("fr", "vocabulary.action.save"));
}

// What each control shows for what the file holds; and an unchanged Save gives the file back
// normalised, the silence time-out included.
TEST_F(Preferences, stored_settings_show_in_the_controls_and_an_unchanged_save_keeps_them) {
    // One row per settings file: what each control must show for it, and what an unchanged Save
    // writes back for the silence time-out and the history flag.
    struct Row {
        const char* name;
        std::string file;  // empty: no file
        std::string ui, dictation;
        int port;
        std::string url, token, shortcut, mode;
        bool silence_on;
        double seconds;
        int premium_index;
        bool keep_audio;
        QString microphone;  // the dashboard's selection
        int saved_silence;
        bool history;
    };
    // Every malformed file falls back to the defaults. Out-of-range values are clamped (100 ms
    // shows 0.5 s and saves 500; 99999 shows 30.0 and saves 30000). A port of 0 or 65536 falls
    // back to 8765, while 65535 and 1 are kept. A negative time-out turns silence off, and the box
    // keeps 3.0. The last row shows that 1234 ms is shown with two decimals as 1.23, so an
    // unchanged Save writes 1230.
    const Row rows[] = {
        {"no file", "", "auto", "fr-FR", 8765, "", "", "Ctrl+Alt+D", "toggle", true, 3.0, 1, false, "", 3000, true},
        {"not JSON", "{ui_language: en", "auto", "fr-FR", 8765, "", "", "Ctrl+Alt+D", "toggle", true, 3.0, 1, false,
         "", 3000, true},
        {"not an object", R"(["en"])", "auto", "fr-FR", 8765, "", "", "Ctrl+Alt+D", "toggle", true, 3.0, 1, false, "",
         3000, true},
        {"wrong types",
         R"({"ui_language": 3, "dictation_language": ["en-US"], "server_port": [9000], "shortcut": null,
             "shortcut_mode": null, "silence_timeout_ms": "soon", "premium_final_correction": 0,
             "history_enabled": "no", "keep_audio": "yes", "microphone": false})",
         "auto", "fr-FR", 8765, "", "", "Ctrl+Alt+D", "toggle", true, 3.0, 1, false, "", 3000, true},
        {"every key set",
         R"({"ui_language": "en", "dictation_language": "auto", "application_role": "server", "server_port": 9000,
             "engine": "local", "server_url": "  wss://h.example/v1/realtime ", "server_token": "k",
             "shortcut": " Ctrl+K ", "shortcut_mode": "double-press", "silence_timeout_ms": 0,
             "premium_final_correction": false, "history_enabled": false, "keep_audio": true,
             "microphone": "mic-b", "unknown": 1})",
         "en", "auto", 9000, "wss://h.example/v1/realtime", "k", "Ctrl+K", "double-press", false, 3.0, 0, true,
         "mic-b", 0, false},
        {"out of range low",
         R"({"ui_language": "EN_us", "server_port": 0, "silence_timeout_ms": 100, "shortcut_mode": "HOLD"})", "en",
         "fr-FR", 8765, "", "", "Ctrl+Alt+D", "hold", true, 0.5, 1, false, "", 500, true},
        {"out of range high", R"({"server_port": 65536, "silence_timeout_ms": 99999, "shortcut_mode": "press"})",
         "auto", "fr-FR", 8765, "", "", "Ctrl+Alt+D", "toggle", true, 30.0, 1, false, "", 30000, true},
        {"negative time-out and edge port", R"({"server_port": 65535, "silence_timeout_ms": -5})", "auto", "fr-FR",
         65535, "", "", "Ctrl+Alt+D", "toggle", false, 3.0, 1, false, "", 0, true},
        {"hundredths of a second", R"({"silence_timeout_ms": 2010, "microphone": "gone"})", "auto", "fr-FR", 8765,
         "", "", "Ctrl+Alt+D", "toggle", true, 2.01, 1, false, "", 2010, true},
        {"a quarter of a second", R"({"silence_timeout_ms": 1250, "server_port": 1})", "auto", "fr-FR", 1, "", "",
         "Ctrl+Alt+D", "toggle", true, 1.25, 1, false, "", 1250, true},
        {"milliseconds the box cannot show", R"({"silence_timeout_ms": 1234})", "auto", "fr-FR", 8765, "", "",
         "Ctrl+Alt+D", "toggle", true, 1.23, 1, false, "", 1230, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The file is removed before each row, so the "no file" row really starts without one, and
        // every other row writes its own text.
        fs::remove(profile.settings);
        if (!std::string(row.file).empty()) profile.write_settings(row.file);
        // A fresh window for each row, since the window reads the settings file when it is built.
        auto w = window();
        w->_show_preferences();
        EXPECT_EQ(w->stack->currentWidget(), w->preferences);
        EXPECT_EQ(w->ui_language_combo->currentData().toString().toStdString(), row.ui);
        EXPECT_EQ(w->dictation_combo->currentData().toString().toStdString(), row.dictation);
        EXPECT_EQ(w->role_combo->currentData().toString(), "client");
        EXPECT_EQ(w->engine_combo->currentData().toString(), "cloud");
        EXPECT_EQ(w->server_port->value(), row.port);
        EXPECT_EQ(w->remote_server_url->text().toStdString(), row.url);
        EXPECT_EQ(w->remote_server_token->text().toStdString(), row.token);
        EXPECT_EQ(w->shortcut_edit->text().toStdString(), row.shortcut);
        EXPECT_EQ(w->mode_combo->currentData().toString().toStdString(), row.mode);
        EXPECT_EQ(w->silence_enabled->isChecked(), row.silence_on);
        EXPECT_DOUBLE_EQ(w->silence_seconds->value(), row.seconds);
        EXPECT_EQ(w->premium_combo->currentIndex(), row.premium_index);
        EXPECT_EQ(w->keep_audio->isChecked(), row.keep_audio);
        EXPECT_EQ(w->microphone_combo->currentData().toString(), row.microphone);
        // Whatever the file names for role or engine, the client's engine choice on this page is
        // "cloud".
        EXPECT_EQ(w->_client_engine_selection, "cloud");

        // An unchanged Save.
        MessageBoxes boxes;
        w->save_button->click();
        EXPECT_TRUE(boxes.seen.empty());
        Json file = saved();
        EXPECT_EQ(file["silence_timeout_ms"], row.saved_silence);
        EXPECT_EQ(file["history_enabled"], row.history);
        EXPECT_EQ(file["ui_language"], row.ui);
        EXPECT_EQ(file["engine"], "cloud");
        EXPECT_EQ(file["application_role"], "client");
        // Besides the single keys, the whole file must equal, byte for byte, the text the window's
        // record gives, so the Save normalised everything it read.
        EXPECT_EQ(read_file(profile.settings), settings_file_text(w->settings));
    }
}

TEST_F(Preferences, every_interface_and_dictation_language_shows_and_fills_the_combos_in_that_language) {
    for (const auto& [code, name] : SUPPORTED_UI_LANGUAGES) {
        // Only the other languages get marked catalogues. French and English keep the catalogues
        // the repository already provides, and their texts carry no code prefix, which is why the
        // prefix check below skips them.
        if (code != "fr" && code != "en") install_catalogue(repository, std::string(code));
    }
    std::vector<std::string> codes = {"auto"};
    for (const auto& [code, name] : SUPPORTED_UI_LANGUAGES) codes.emplace_back(code);
    for (const auto& code : codes) {
        SCOPED_TRACE(code);
        profile.write_settings(R"({"ui_language": ")" + code + "\"}");
        auto w = window();
        w->_show_preferences();
        EXPECT_EQ(w->ui_language_combo->currentData().toString().toStdString(), code);
        // Item 0 is the automatic choice; the items after it follow SUPPORTED_UI_LANGUAGES in
        // order, as the loop below checks.
        ASSERT_EQ(w->ui_language_combo->count(), 24);
        // The languages' own names; everything else in the window's language.
        EXPECT_EQ(w->ui_language_combo->itemText(0).toStdString(), w->translator->text("settings.ui-language.auto"));
        for (size_t i = 0; i < SUPPORTED_UI_LANGUAGES.size(); ++i) {
            EXPECT_EQ(w->ui_language_combo->itemText(static_cast<int>(i) + 1).toStdString(),
                      SUPPORTED_UI_LANGUAGES[i].second);
        }
        EXPECT_EQ(w->dictation_combo->itemText(0).toStdString(), w->translator->text("language.multilingual"));
        EXPECT_EQ(w->save_button->text().toStdString(), w->translator->text("vocabulary.action.save"));
        if (code != "auto") {
            EXPECT_EQ(w->translator->language(), code);
            if (code != "fr" && code != "en") {
                EXPECT_TRUE(w->save_button->text().startsWith(QString::fromStdString(code + ":")));
            }
        }
    }

    auto w = window();
    // A single window serves every dictation language. Its record is replaced from the file before
    // each visit, so each visit refills the combo from w->settings; the count check shows the old
    // items are cleared first.
    for (const auto& [code, key] : DICTATION_OPTIONS) {
        SCOPED_TRACE(code);
        profile.write_settings(R"({"dictation_language": ")" + std::string(code) + "\"}");
        w->settings = load_settings(profile.settings);
        w->_show_preferences();
        ASSERT_EQ(w->dictation_combo->count(), 28) << "cleared before each fill";
        EXPECT_EQ(w->dictation_combo->currentData().toString().toStdString(), code);
        EXPECT_EQ(w->dictation_combo->currentText().toStdString(), w->translator->text(key));
    }
    // A record that no item matches (only possible in memory) selects the first item.
    w->settings.dictation_language = "xx-XX";
    w->settings.ui_language = "xx";
    w->settings.shortcut_mode = "press";
    w->_load_preferences();
    EXPECT_EQ(w->dictation_combo->currentData().toString(), "auto");
    EXPECT_EQ(w->ui_language_combo->currentData().toString(), "auto");
    EXPECT_EQ(w->mode_combo->currentData().toString(), "hold");
}

// What the controls hold → the record written. Each row starts from the defaults.
TEST_F(Preferences, the_controls_read_back_into_the_saved_record) {
    // edit changes the controls of a fresh page. expect applies to the default record the changes
    // that the Save must produce from those edits.
    struct Row {
        const char* name;
        std::function<void(gui::ParlomoWindow&)> edit;
        std::function<void(Settings&)> expect;
    };
    const Row rows[] = {
        {"nothing changed", [](gui::ParlomoWindow&) {}, [](Settings&) {}},
        {"silence 2.01 s stays 2010 ms",
         [](gui::ParlomoWindow& w) { w.silence_seconds->setValue(2.01); },
         [](Settings& s) { s.silence_timeout_ms = 2010; }},
        {"silence off whatever the box shows",
         [](gui::ParlomoWindow& w) {
             w.silence_seconds->setValue(7.5);
             w.silence_enabled->setChecked(false);
         },
         [](Settings& s) { s.silence_timeout_ms = 0; }},
        {"silence at both ends",
         [](gui::ParlomoWindow& w) { w.silence_seconds->setValue(0.5); }, [](Settings& s) { s.silence_timeout_ms = 500; }},
        {"silence at the top", [](gui::ParlomoWindow& w) { w.silence_seconds->setValue(30.0); },
         [](Settings& s) { s.silence_timeout_ms = 30000; }},
        {"combos, boxes and texts",
         [](gui::ParlomoWindow& w) {
             w.ui_language_combo->setCurrentIndex(w.ui_language_combo->findData("en"));
             w.dictation_combo->setCurrentIndex(w.dictation_combo->findData("en-GB"));
             w.mode_combo->setCurrentIndex(0);
             w.premium_combo->setCurrentIndex(0);
             w.keep_audio->setChecked(true);
             w.shortcut_edit->setText("  Ctrl+Shift+X  ");
             w.server_port->setValue(9001);
             w.remote_server_url->setText("  wss://h.example/v1/realtime  ");
             w.remote_server_token->setText(" key ");
             w.microphone_combo->setCurrentIndex(w.microphone_combo->findData("mic-b"));
         },
         [](Settings& s) {
             s.ui_language = "en";
             s.dictation_language = "en-GB";
             s.shortcut_mode = "hold";
             s.premium_final_correction = false;
             s.keep_audio = true;
             s.shortcut = "Ctrl+Shift+X";
             s.server_port = 9001;
             s.server_url = "wss://h.example/v1/realtime";
             s.server_token = "key";
             s.microphone = "mic-b";
         }},
        {"an empty shortcut", [](gui::ParlomoWindow& w) { w.shortcut_edit->setText("   "); }, [](Settings&) {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // history_enabled has no control on this page, so a false value in the file shows whether
        // the Save carries it through instead of putting back the default.
        profile.write_settings(R"({"history_enabled": false})");
        auto w = window();
        w->_show_preferences();
        row.edit(*w);

        // The record as read, before normalisation: texts as typed, the window's own untouched.
        const Settings before = w->settings;
        // _settings_from_controls only builds a record; the window's own record must still equal
        // its value from before the call.
        Settings read = w->_settings_from_controls();
        EXPECT_EQ(w->settings, before);
        EXPECT_FALSE(read.history_enabled);
        // The shortcut is read exactly as typed, spaces included. For "  Ctrl+Shift+X  " the read
        // record keeps the spaces, while the saved one holds "Ctrl+Shift+X".
        EXPECT_EQ(read.shortcut, w->shortcut_edit->text().toStdString());

        const int reloads = profile.count("reload-settings");
        MessageBoxes boxes;
        w->save_button->click();
        EXPECT_TRUE(boxes.seen.empty());
        // A path that does not exist yields the default record, which is the base that each row's
        // expect starts from.
        Settings expected = load_settings("/nonexistent");
        expected.history_enabled = false;
        row.expect(expected);
        EXPECT_EQ(w->settings, expected);
        EXPECT_EQ(read_file(profile.settings), settings_file_text(expected));
        const Json file = saved();
        // Each of the 14 keys is written, in the order of SETTINGS_KEYS, whatever the edits were.
        ASSERT_EQ(file.size(), 14u);
        size_t i = 0;
        for (const auto& [key, value] : file.items()) EXPECT_EQ(key, SETTINGS_KEYS[i++]);
        // The file holds the server token, so it is written readable and writable by its owner
        // alone.
        EXPECT_EQ(mode_of(profile.settings), 0600u);
        EXPECT_TRUE(process_events_until([&] { return profile.count("reload-settings") == reloads + 1; }));
        EXPECT_EQ(w->stack->currentWidget(), w->dashboard);
        // saved_language follows the interface language that was saved, "en" in the row that
        // changes it.
        EXPECT_EQ(w->saved_language, expected.ui_language);
    }
}

TEST_F(Preferences, save_switches_the_language_at_once_and_rebuilds_the_microphones) {
    install_catalogue(repository, "de");
    profile.write_settings(R"({"ui_language": "fr", "microphone": "mic-a"})");
    auto w = window();
    w->_show_preferences();
    w->ui_language_combo->setCurrentIndex(w->ui_language_combo->findData("de"));
    w->microphone_combo->setCurrentIndex(w->microphone_combo->findData("mic-b"));
    const int listings = static_cast<int>(profile.programs.calls("pactl").size());
    w->save_button->click();
    // Saving with a new language rebuilds the microphone list, so the checks below wait until the
    // list is filled again.
    EXPECT_TRUE(wait_for_microphones(*w));

    EXPECT_EQ(w->saved_language, "de");
    EXPECT_EQ(saved()["ui_language"], "de");
    EXPECT_EQ(saved()["microphone"], "mic-b");
    // The "de:" prefix comes from the marked catalogue installed above, which proves that the
    // German texts took over without a new window.
    EXPECT_TRUE(w->save_button->text().startsWith("de:"));
    EXPECT_TRUE(w->tray_quit->text().startsWith("de:"));
    EXPECT_TRUE(w->microphone_combo->itemText(0).startsWith("de:")) << "the list is built again in German";
    EXPECT_EQ(w->microphone_combo->currentData().toString(), "mic-b");
    EXPECT_TRUE(process_events_until([&] { return profile.count("reload-settings") == 1; }));
    EXPECT_EQ(w->stack->currentWidget(), w->dashboard);
    (void)listings;

    // The next visit shows the page in German.
    w->_show_preferences();
    EXPECT_TRUE(w->dictation_combo->itemText(0).startsWith("de:"));

    // Without a service: no message, the file and the texts all the same.
    profile.stop_service();
    w->ui_language_combo->setCurrentIndex(w->ui_language_combo->findData("en"));
    MessageBoxes boxes;
    w->save_button->click();
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(saved()["ui_language"], "en");
    EXPECT_EQ(w->save_button->text().toStdString(), tr("en", "vocabulary.action.save"));
    EXPECT_EQ(w->stack->currentWidget(), w->dashboard);
}

// A Save that cannot be completed says why in an "error.title" box, writes nothing, sends
// nothing and leaves the page with the user's edits.
TEST_F(Preferences, a_save_that_cannot_complete_writes_nothing_and_says_why) {
    // Each row sets up a state that makes Save fail. message is compared as a catalogue key when
    // key is true, as the literal text when it is not, and only for being non-empty when it is
    // itself empty.
    struct Row {
        const char* name;
        std::function<void(gui::ParlomoWindow&, GuiProfile&)> arrange;
        std::string message;  // a catalogue key of the window's language, or the error's text
        bool key;
    };
    const Row rows[] = {
        {"an interface language that is not installed",
         [](gui::ParlomoWindow& w, GuiProfile&) {
             // Japanese has no catalogue under the test's repository, so the error's own text is
             // expected, not a catalogue key.
             w.ui_language_combo->setCurrentIndex(w.ui_language_combo->findData("ja"));
         },
         "Parlomo catalogue not found: ja", false},
        {"a settings file that cannot be replaced",
         [](gui::ParlomoWindow& w, GuiProfile& p) {
             // The settings path becomes a directory holding another entry, so writing the file
             // over it fails. The system's message varies, so only a non-empty text is checked.
             fs::remove(p.settings);
             fs::create_directories(p.settings / "inside");
             w.dictation_combo->setCurrentIndex(w.dictation_combo->findData("en-US"));
         },
         "", false},
        {"a remote server with an unreadable address",
         [](gui::ParlomoWindow& w, GuiProfile&) {
             // A client's engine combo offers only "cloud", so an extra item is added to pick a
             // non-cloud engine, which makes the remote server's address and key count.
             w.engine_combo->addItem("local", "local");
             w.engine_combo->setCurrentIndex(1);
             w.remote_server_url->setText("ws:");
             w.remote_server_token->setText("k");
         },
         "engine.error.invalid-server-url", true},
        {"a remote server without its key",
         [](gui::ParlomoWindow& w, GuiProfile&) {
             w.engine_combo->addItem("local", "local");
             w.engine_combo->setCurrentIndex(1);
             // The key is blank and the address is invalid, yet the message is about the key: the
             // key is checked before the address's form, as the checks at the end of this file
             // also show.
             w.remote_server_url->setText("not an address");
             w.remote_server_token->setText("   ");
         },
         "engine.error.missing-server-token", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // remove_all because the row before may have left a directory at the settings path.
        fs::remove_all(profile.settings);
        profile.write_settings(R"({"ui_language": "fr", "dictation_language": "de-DE"})");
        const std::string before = read_file(profile.settings);
        auto w = window();
        w->_show_preferences();
        row.arrange(*w, profile);
        // False only for the directory row, where there is no file to compare with the text from
        // before.
        const bool file_kept = fs::is_regular_file(profile.settings);
        const QString save_text = w->save_button->text();
        const int reloads = profile.count("reload-settings");

        MessageBoxes boxes;
        w->save_button->click();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.seen[0].title.toStdString(), tr("fr", "error.title"));
        EXPECT_EQ(boxes.seen[0].parent, w.get());
        if (row.key) {
            EXPECT_EQ(boxes.seen[0].text.toStdString(), tr("fr", row.message));
        } else if (!row.message.empty()) {
            EXPECT_EQ(boxes.seen[0].text.toStdString(), row.message);
        } else {
            EXPECT_FALSE(boxes.seen[0].text.isEmpty());
        }
        if (file_kept) {
            EXPECT_EQ(read_file(profile.settings), before);
        }
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(profile.settings.parent_path()), fs::directory_iterator()), 1);
        EXPECT_EQ(profile.count("reload-settings"), reloads);
        // The window's record keeps the file's dictation language even in the row that picked
        // en-US in the combo, so a failed Save changes nothing in memory.
        EXPECT_EQ(w->settings.dictation_language, "de-DE");
        EXPECT_EQ(w->saved_language, "fr");
        EXPECT_EQ(w->save_button->text(), save_text);
        EXPECT_EQ(w->stack->currentWidget(), w->preferences);
    }
    // The window of the next start still opens.
    fs::remove_all(profile.settings);
    profile.write_settings(R"({"ui_language": "fr"})");
    // The window is built again from a valid file, to show that no failed Save left anything that
    // stops the next start.
    EXPECT_NO_THROW(window());
}

TEST_F(Preferences, cancel_and_the_back_button_throw_the_edits_away) {
    profile.write_settings(R"({"ui_language": "fr", "dictation_language": "fr-CA"})");
    auto w = window();
    w->_show_preferences();
    w->dictation_combo->setCurrentIndex(w->dictation_combo->findData("en-US"));
    w->ui_language_combo->setCurrentIndex(w->ui_language_combo->findData("en"));
    w->microphone_combo->setCurrentIndex(w->microphone_combo->findData("mic-a"));
    // The back button keeps the edits out of the file; the next visit shows the settings.
    w->preferences_back_button->click();
    EXPECT_EQ(w->stack->currentWidget(), w->dashboard);
    w->settings_button->click();
    EXPECT_EQ(w->stack->currentWidget(), w->preferences);
    EXPECT_EQ(w->dictation_combo->currentData().toString(), "fr-CA");

    // Another program changed the file meanwhile: Cancel takes it.
    w->ui_language_combo->setCurrentIndex(w->ui_language_combo->findData("en"));
    // The file is changed behind the window's back. Cancel reloads it, so the window's record and
    // controls take the new values.
    profile.write_settings(R"({"ui_language": "fr", "dictation_language": "es-ES", "keep_audio": true})");
    const std::string file = read_file(profile.settings);
    w->cancel_button->click();
    EXPECT_EQ(read_file(profile.settings), file) << "nothing written";
    EXPECT_EQ(w->settings.dictation_language, "es-ES");
    EXPECT_EQ(w->dictation_combo->currentData().toString(), "es-ES");
    EXPECT_TRUE(w->keep_audio->isChecked());
    // The language edit made before Cancel is thrown away; the combo goes back to the file's "fr".
    EXPECT_EQ(w->ui_language_combo->currentData().toString(), "fr");
    EXPECT_EQ(w->save_button->text().toStdString(), tr("fr", "vocabulary.action.save"));
    EXPECT_EQ(w->stack->currentWidget(), w->dashboard);
    EXPECT_EQ(profile.count("reload-settings"), 0);
    // The microphone list is not rebuilt: the dashboard's choice stays.
    EXPECT_EQ(w->microphone_combo->currentData().toString(), "mic-a");

    // A file that names a language that is not installed: said, and the page stays.
    profile.write_settings(R"({"ui_language": "ko"})");
    w->_show_preferences();
    MessageBoxes boxes;
    w->cancel_button->click();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, "Parlomo catalogue not found: ko");
    EXPECT_EQ(w->translator->language(), "fr");
    EXPECT_EQ(w->stack->currentWidget(), w->preferences);
}

// Every text that the window shows (captions, buttons, tool tips, accessible names, the
// microphone list, the tray menu), in widget order.
std::vector<std::string> texts_of(const gui::ParlomoWindow& w) {
    // The texts are gathered in findChildren order, so two windows compare equal only when they
    // have the same widgets, in the same order, with the same texts.
    std::vector<std::string> texts;
    for (const QWidget* widget : w.findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<const QLabel*>(widget)) texts.push_back(label->text().toStdString());
        if (auto* button = qobject_cast<const QAbstractButton*>(widget)) texts.push_back(button->text().toStdString());
        texts.push_back(widget->toolTip().toStdString());
        texts.push_back(widget->accessibleName().toStdString());
    }
    for (int i = 0; i < w.microphone_combo->count(); ++i) texts.push_back(w.microphone_combo->itemText(i).toStdString());
    for (const QAction* action : w.tray_menu->actions()) texts.push_back(action->text().toStdString());
    return texts;
}

TEST_F(Preferences, cancel_and_save_that_change_the_language_change_every_text) {
    // An English window built straight from the file is the reference that both Cancel and Save
    // must reach.
    profile.write_settings(R"({"ui_language": "en", "microphone": "mic-b"})");
    auto english = window();
    ASSERT_TRUE(process_events_until([&] { return english->microphone_combo->count() == 3; }));
    for (const std::string how : {"cancel", "save"}) {
        SCOPED_TRACE(how);
        profile.write_settings(R"({"ui_language": "fr", "microphone": "mic-b"})");
        auto w = window();
        ASSERT_TRUE(process_events_until([&] { return w->microphone_combo->count() == 3; }));
        // Item 0 is the default microphone, written with the catalogue's suffix text around the
        // microphone label, here in French before the switch.
        ASSERT_EQ(w->microphone_combo->itemText(0).toStdString(),
                  Translator("fr").text("audio.device-default-suffix", tr("fr", "mac.settings.microphone.label")));
        w->_show_preferences();
        if (how == "cancel") {
            // Another program has switched the file to English meanwhile.
            profile.write_settings(R"({"ui_language": "en", "microphone": "mic-b"})");
            w->cancel_button->click();
        } else {
            w->ui_language_combo->setCurrentIndex(w->ui_language_combo->findData("en"));
            w->save_button->click();
        }
        // The texts that the next poll sets follow within a poll; the others at once.
        EXPECT_EQ(w->microphone_combo->itemText(0).toStdString(),
                  Translator("en").text("audio.device-default-suffix", tr("en", "mac.settings.microphone.label")));
        // This waits up to three seconds for the texts set by the next poll. Its result is
        // ignored, and the EXPECT below reports any difference that remains.
        process_events_until([&] { return texts_of(*w) == texts_of(*english); }, 3s);
        EXPECT_EQ(texts_of(*w), texts_of(*english));
    }
}

// The interface language chosen in the settings, whatever the locale, writes the seconds and the
// shortcut its own way, and Qt's own texts come from Qt's catalogue of that language when the
// system has one; the file holds the same values in every language.
TEST_F(Preferences, the_chosen_language_writes_numbers_shortcuts_and_qts_texts_its_way_and_the_file_stays_the_same) {
    // Without Qt's German catalogue on the system, Qt's own texts cannot be checked, so the whole
    // test is skipped.
    const auto german = system_qt_catalogue("qtbase_de");
    if (!german) {
        GTEST_SKIP() << "Qt's German catalogue (qtbase_de.qm in Qt's translations directory, from Debian's "
                        "qt6-translations-l10n) is not installed";
    }
    // Each row gives the seconds field with two decimals in the language's decimal mark, the
    // stored shortcut in the language's key names, and Qt's Yes button as Qt's catalogue gives it.
    const struct Row {
        std::string language;
        QString seconds;   // 3000 ms as the seconds field shows it
        QString shortcut;  // Ctrl+Shift+Space as the field shows it
        QString edited;    // Ctrl+Alt+E as a user of the language types it
        QString yes;       // Qt's own Yes button
    } rows[] = {
        {"de", "3,00", "Strg+Umschalt+Leertaste", "Strg+Alt+E", german->translate("QPlatformTheme", "&Yes")},
        {"en", "3.00", "Ctrl+Shift+Space", "Ctrl+Alt+E", "&Yes"},
        // No Qt catalogue of Swedish: Qt's texts and the key names stay English.
        {"sv", "3,00", "Ctrl+Shift+Space", "Ctrl+Alt+E", "&Yes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.language);
        if (row.language != "en") install_catalogue(repository, row.language);
        profile.write_settings(R"({"ui_language": ")" + row.language +
                               R"(", "shortcut": "Ctrl+Shift+Space", "silence_timeout_ms": 3000})");
        auto w = window();
        // Qt's global translation already follows the language chosen in the settings once the
        // window is built, before the page is ever shown.
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes").toStdString(), row.yes.toStdString());
        w->_show_preferences();
        EXPECT_EQ(w->silence_seconds->text().toStdString(), row.seconds.toStdString());
        EXPECT_EQ(w->shortcut_edit->text().toStdString(), row.shortcut.toStdString());

        // Saved unchanged: the same file in every language.
        w->save_button->click();
        // After the unchanged Save, the file holds the portable values, the same ones the row
        // wrote.
        EXPECT_EQ(saved()["silence_timeout_ms"], 3000);
        EXPECT_EQ(saved()["shortcut"], "Ctrl+Shift+Space");

        // Typed as the language writes them; the seconds with either mark, which the box never
        // takes for a group separator.
        for (const QString typed : {"2,5", "2.5"}) {
            SCOPED_TRACE(typed.toStdString());
            w->_show_preferences();
            // Everything is selected first, so the typed keys replace the shown value instead of
            // adding to it.
            w->silence_seconds->selectAll();
            type_keys(w->silence_seconds, typed);
            // The character after the first digit of the row's seconds is its decimal mark: ","
            // from "3,00", "." from "3.00". So "2,5" and "2.5" must both be shown as "2,5" in
            // German and Swedish and "2.5" in English, and both are saved as 2500 ms.
            const QString mark = row.seconds.mid(1, 1);
            EXPECT_EQ(w->silence_seconds->text().toStdString(), ("2" + mark + "5").toStdString()) << "the language's mark";
            // The shortcut is typed in the language's own key names ("Strg+Alt+E" in German), and
            // the file must still receive the portable "Ctrl+Alt+E".
            w->shortcut_edit->setText(row.edited);
            w->save_button->click();
            EXPECT_EQ(saved()["silence_timeout_ms"], 2500);
            EXPECT_EQ(saved()["shortcut"], "Ctrl+Alt+E");
        }
    }

    // A change of language in the preferences switches Qt's texts and the numbers at once.
    profile.write_settings(R"({"ui_language": "en", "silence_timeout_ms": 3000})");
    auto w = window();
    w->_show_preferences();
    w->ui_language_combo->setCurrentIndex(w->ui_language_combo->findData("de"));
    w->save_button->click();
    // The switch applies at Save: the box shows German decimals without reopening the page, and
    // Qt's texts follow as well.
    EXPECT_EQ(w->silence_seconds->text().toStdString(), "3,00");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes").toStdString(),
              german->translate("QPlatformTheme", "&Yes").toStdString());
    w->_show_preferences();
    // This file has no shortcut, so the default is shown in German key names, and the file still
    // stores the portable "Ctrl+Alt+D".
    EXPECT_EQ(w->shortcut_edit->text().toStdString(), "Strg+Alt+D");
    w->ui_language_combo->setCurrentIndex(w->ui_language_combo->findData("en"));
    w->save_button->click();
    EXPECT_EQ(w->silence_seconds->text().toStdString(), "3.00");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes").toStdString(), "&Yes");
    EXPECT_EQ(saved()["shortcut"], "Ctrl+Alt+D");
}

// A stored text that is not a shortcut in Qt's portable form is shown and kept as it is.
TEST(ShortcutText, only_a_shortcut_in_its_exact_form_is_rewritten_for_the_language) {
    // The text functions below rely on a Qt application for its translators, so one is set up
    // without a display.
    offscreen_application();
    const struct Row {
        const char* stored;
        const char* shown_in_english;
    } rows[] = {
        {"Ctrl+Alt+D", "Ctrl+Alt+D"}, {"ctrl+alt+d", "ctrl+alt+d"}, {" Ctrl+K ", " Ctrl+K "},
        {"Super+D", "Super+D"},       {"", ""},                     {"Ctrl+K, Ctrl+D", "Ctrl+K, Ctrl+D"},
    };
    // English first, so the portable form and the shown form are the same; only texts in that
    // exact form would be rewritten in another language.
    gui::use_qt_catalogue("en");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored);
        EXPECT_EQ(gui::shortcut_shown(row.stored).toStdString(), row.shown_in_english);
        // Each row must also convert back to the same stored text, so a text that is not in the
        // portable form makes the round trip unchanged.
        EXPECT_EQ(gui::shortcut_stored(row.shown_in_english), row.stored);
    }
    // Without the German catalogue, the English checks above still count and the rest of the test
    // is skipped.
    if (!gui::use_qt_catalogue("de")) GTEST_SKIP() << "Qt's German catalogue (qtbase_de.qm) is not installed";
    EXPECT_EQ(gui::shortcut_shown("Ctrl+K, Ctrl+D").toStdString(), "Strg+K, Strg+D");
    EXPECT_EQ(gui::shortcut_stored("Strg+K, Strg+D"), "Ctrl+K, Ctrl+D");
    EXPECT_EQ(gui::shortcut_shown("ctrl+alt+d").toStdString(), "ctrl+alt+d");
    // The surrounding spaces mean the text is not in the exact form, so it is stored as typed and
    // not turned into "Ctrl+Alt+D".
    EXPECT_EQ(gui::shortcut_stored(" Strg+Alt+D "), " Strg+Alt+D ") << "kept as typed";
    EXPECT_EQ(gui::shortcut_stored("Ctrl+Alt+D"), "Ctrl+Alt+D") << "the portable form typed as it is";
    // English is put back, so later tests in the same process do not see German key names.
    gui::use_qt_catalogue("en");
}

TEST_F(Preferences, the_wheel_scrolls_the_page_and_changes_a_value_only_with_the_keyboard_focus) {
    profile.write_settings(R"({"ui_language": "en", "silence_timeout_ms": 3000})");
    auto w = window();
    // A window this small is what makes the preferences column taller than its area, so the page
    // can scroll.
    w->resize(720, 520);
    w->show();
    w->_show_preferences();
    w->activateWindow();
    // Focus is only given within an active window, so the focus checks below would mean nothing
    // before it is active.
    ASSERT_TRUE(process_events_until([&] { return w->isActiveWindow(); }));
    auto* scroll = w->preferences->findChild<QScrollArea*>();
    QScrollBar* bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "a page that scrolls";

    // A turn of the wheel with the pointer over the control.
    auto wheel_over = [](QWidget* control, int steps) {
        const QPointF at = control->rect().center();
        // Each step is one notch of 120 in the angle delta. A negative y turns the wheel towards
        // the user, which scrolls down, so steps = 1 scrolls down and -1 scrolls up.
        QWheelEvent wheel(at, control->mapToGlobal(at), QPoint(), QPoint(0, -120 * steps), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(control, &wheel);
        QApplication::processEvents();
    };
    // Combos are compared by index; the only other control in the list is the seconds box,
    // compared by its value.
    auto value_of = [](QWidget* control) {
        if (auto* combo = qobject_cast<QComboBox*>(control)) return QVariant(combo->currentIndex());
        return QVariant(static_cast<QDoubleSpinBox*>(control)->value());
    };
    QWidget* const controls[] = {w->dictation_combo, w->ui_language_combo, w->mode_combo, w->premium_combo,
                                 w->silence_seconds};
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->metaObject()->className());
        if (auto* combo = qobject_cast<QComboBox*>(control)) combo->setCurrentIndex(0);  // the wheel can go down
        // Focus is moved to the Save button first, so the control under the pointer does not have
        // the keyboard focus when the wheel turns.
        w->save_button->setFocus();
        scroll->ensureWidgetVisible(control);
        QApplication::processEvents();
        const int position = bar->value();
        // Down if the page can still go further down, otherwise up. For example, at a value equal
        // to the bar's maximum, the wheel goes up, so the scroll checked below is always possible.
        const int steps = position < bar->maximum() ? 1 : -1;  // down, or up at the bottom
        const QVariant before = value_of(control);

        wheel_over(control, steps);
        EXPECT_EQ(value_of(control), before) << "the value stays";
        // Without focus, the wheel event reaches the scroll area, so the page moves and the
        // control keeps its value.
        EXPECT_NE(bar->value(), position) << "the page scrolls";
        EXPECT_FALSE(control->hasFocus());

        // With the keyboard focus, the wheel is the control's.
        control->setFocus();
        scroll->ensureWidgetVisible(control);
        QApplication::processEvents();
        const int focused_position = bar->value();
        wheel_over(control, 1);
        EXPECT_NE(value_of(control), before) << "the focused control takes the wheel";
        EXPECT_EQ(bar->value(), focused_position);
    }
}

TEST(RemoteServerAddress, follows_the_address_rules_and_the_order_of_the_checks) {
    struct Row {
        const char* url;
        bool valid;
    };
    const Row rows[] = {
        {"wss://h.example", true},
        {"WSS://H.example/v1/realtime", true},
        {"ws://h.example:0/x", true},
        {"ws://h.example:/x", true},
        {"ws://[fe80::1]:8080/v1/realtime?a=b", true},
        {"wss://h.example/#", true},
        {"  wss://h.example:65535  ", true},
        {"https://h.example", false},
        {"ws:///v1/realtime", false},
        {"wss://user@h.example", false},
        {"wss://user:pw@h.example", false},
        {"wss://@h.example", false},
        {"wss://h.example/#frag", false},
        {"wss://h.example:65536", false},
        {"wss://h.example:8o", false},
        {"wss://h.example:+80", false},
        {"wss://[fe80::1", false},
        {"wss:h.example", false},
    };
    // Only ws and wss are accepted, in any case, and a host is required. User info, a non-empty
    // fragment, a port above 65535, or a port with letters or a sign is refused, as are an open
    // IPv6 bracket and a missing "//". An empty port, port 0, an empty fragment, and spaces around
    // the address are accepted.
    for (const auto& row : rows) EXPECT_EQ(gui::is_valid_remote_server_url(row.url), row.valid) << row.url;

    struct Check {
        const char* role;
        const char* engine;
        const char* url;
        const char* token;
        std::optional<std::string> problem;
    };
    // Role "server" and engine "cloud" need no remote server. Otherwise the checks go: blank
    // address, then blank key, then an address of the wrong form. So "bad" with a blank key
    // reports the key, and only "bad" with a key reports the address.
    const Check checks[] = {
        {"client", "cloud", "", "", std::nullopt},
        {"server", "server", "", "", std::nullopt},
        {"client", "server", "  ", "k", "engine.error.missing-server-url"},
        {"client", "server", "bad", " ", "engine.error.missing-server-token"},
        {"client", "server", "bad", "k", "engine.error.invalid-server-url"},
        {"client", "server", " wss://h.example ", "k", std::nullopt},
    };
    for (const auto& check : checks) {
        Settings s;
        s.application_role = check.role;
        s.engine = check.engine;
        s.server_url = check.url;
        s.server_token = check.token;
        EXPECT_EQ(gui::remote_server_problem(s), check.problem) << check.role << " " << check.engine << " " << check.url;
    }
}

TEST_F(Preferences, the_engine_choice_of_a_server_role_and_the_remote_address_decide_the_engine) {
    profile.write_settings(R"({"ui_language": "fr"})");
    auto w = window();
    w->_show_preferences();
    // The role combo of a cloud client offers only "client", so a server item is added to put the
    // page in the server role.
    w->role_combo->addItem("server", "server");
    w->role_combo->setCurrentIndex(1);
    struct Row {
        const char* selection;
        const char* url;
        const char* engine;
    };
    // With "local" selected, a blank or whitespace-only address keeps the local engine, while any
    // other text, even " x ", makes the engine "server". A cloud selection stays cloud whatever
    // the address.
    for (const Row& row : {Row{"local", "", "local"}, Row{"local", "  \t", "local"}, Row{"local", " x ", "server"},
                           Row{"cloud", "wss://h", "cloud"}}) {
        w->_client_engine_selection = row.selection;
        w->remote_server_url->setText(row.url);
        EXPECT_EQ(w->_settings_from_controls().engine, row.engine) << row.selection << " '" << row.url << "'";
    }
    // While the role is a server, picking an engine changes nothing of the client's choice.
    w->engine_combo->addItem("local", "local");
    w->_client_engine_selection = "cloud";
    // Selecting another engine while the role is a server must not change the client's stored
    // choice, which is still "cloud" after the change.
    w->engine_combo->setCurrentIndex(1);
    EXPECT_EQ(w->_client_engine_selection, "cloud");
    w->role_combo->setCurrentIndex(0);
    // Back in the client role, each change of the engine combo is recorded, so moving to index 1
    // stores "local". The premium card then shows, and the remote server card stays hidden.
    w->engine_combo->setCurrentIndex(0);
    w->engine_combo->setCurrentIndex(1);
    EXPECT_EQ(w->_client_engine_selection, "local");
    EXPECT_FALSE(w->premium_card->isHidden());
    EXPECT_TRUE(w->remote_server_card->isHidden());
}

}  // namespace
}  // namespace parlomo::testing
