// The integrated server's access card: the address and key from the real access record (the
// key file in the profile's data directory), masking, copying, and the clipboard read back
// after the copied key's clearing delay and at quit.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "core/errors.h"
#include "gui_test_support.h"
#include "server/server_access.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;

class AccessCard : public ::testing::Test {
protected:
    void SetUp() override {
        profile.write_settings(R"({"ui_language": "en", "server_port": 9000})");
        profile.start_service();
    }

    // A window whose access card uses the real access record, with the environment given and
    // no probe of this machine's network.
    std::unique_ptr<gui::ParlomoWindow> window(std::map<std::string, std::string> env) {
        auto context = profile.context();
        calls = std::make_shared<int>(0);
        auto counted = calls;
        const fs::path data = profile.data;
        context.integrated_server_access = [env, data, counted](int port) {
            ++*counted;
            HostProbes probes;
            probes.env = fixed_environment(env);
            probes.route_probe = [] { return std::optional<std::string>(); };
            probes.host_name = [] { return std::string("no-such-host.invalid"); };
            probes.resolve_ipv4 = [](const std::string&) { return std::vector<std::string>(); };
            return integrated_server_access(port, probes, data);
        };
        auto w = std::make_unique<gui::ParlomoWindow>(context);
        w->copy_feedback_delay = 100ms;
        w->server_secret_clear_delay = 300ms;
        return w;
    }

    // The role that this build never offers, so that the card does its work.
    static void serve(gui::ParlomoWindow& w) {
        w.role_combo->addItem("server", "server");
        w.role_combo->setCurrentIndex(1);
        w.server_port->setValue(w.server_port->value() + 1);
    }

    GuiProfile profile;
    std::shared_ptr<int> calls;
};

TEST_F(AccessCard, the_client_role_clears_the_card_and_asks_nothing) {
    auto w = window({{"PARLOMO_SERVER_HOST", "192.168.1.20"}});
    EXPECT_EQ(*calls, 0);
    w->integrated_server_url->setText("stale");
    w->integrated_server_token->setText("stale");
    w->integrated_server_token_toggle->setChecked(true);
    w->server_port->setValue(9100);
    EXPECT_EQ(*calls, 0);
    EXPECT_TRUE(w->integrated_server_url->text().isEmpty());
    EXPECT_TRUE(w->integrated_server_token->text().isEmpty());
    EXPECT_FALSE(w->integrated_server_token_toggle->isChecked());
    EXPECT_FALSE(fs::exists(profile.data / "integrated-server-token.txt"));
}

TEST_F(AccessCard, the_server_role_shows_the_address_and_the_stored_key_or_nothing) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
        std::string url;  // empty: the card stays empty
        bool key_file;
    };
    const Row rows[] = {
        {"private address, stored key", {{"PARLOMO_SERVER_HOST", "192.168.1.20"}}, "ws://192.168.1.20:9001/v1/realtime",
         true},
        {"no private address", {{"PARLOMO_SERVER_HOST", "8.8.8.8"}}, "", false},
        {"wildcard and nothing found", {{"PARLOMO_SERVER_HOST", "0.0.0.0"}}, "", false},
        {"malformed key in the environment",
         {{"PARLOMO_SERVER_HOST", "10.0.0.1"}, {"PARLOMO_SERVER_TOKEN", "short"}}, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(profile.data);
        fs::create_directories(profile.data);
        auto w = window(row.env);
        serve(*w);
        EXPECT_EQ(w->integrated_server_url->text().toStdString(), row.url);
        const bool filled = !row.url.empty();
        EXPECT_EQ(w->integrated_server_url_copy->isEnabled(), filled);
        EXPECT_EQ(w->integrated_server_token_copy->isEnabled(), filled);
        EXPECT_EQ(w->integrated_server_token_toggle->isEnabled(), filled);
        const fs::path key_file = profile.data / "integrated-server-token.txt";
        EXPECT_EQ(fs::exists(key_file), row.key_file);
        if (filled) {
            // The key that the file keeps, read back by the next refresh.
            const std::string key = w->integrated_server_token->text().toStdString();
            EXPECT_EQ(read_file(key_file), key + "\n");
            EXPECT_EQ(mode_of(key_file), 0600u);
            w->server_port->setValue(9002);
            EXPECT_EQ(w->integrated_server_token->text().toStdString(), key);
            EXPECT_EQ(w->integrated_server_url->text(), "ws://192.168.1.20:9002/v1/realtime");
        } else {
            EXPECT_TRUE(w->integrated_server_token->text().isEmpty());
        }
    }
}

TEST_F(AccessCard, the_key_is_masked_until_shown_and_again_after_each_refresh) {
    auto w = window({{"PARLOMO_SERVER_HOST", "10.1.2.3"}});
    serve(*w);
    EXPECT_EQ(w->integrated_server_token->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w->integrated_server_token_toggle->text().toStdString(), en("settings.server.show-key"));
    w->integrated_server_token_toggle->click();
    EXPECT_EQ(w->integrated_server_token->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(w->integrated_server_token_toggle->text().toStdString(), en("settings.server.hide-key"));
    w->server_port->setValue(9500);
    EXPECT_FALSE(w->integrated_server_token_toggle->isChecked());
    EXPECT_EQ(w->integrated_server_token->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w->integrated_server_token_toggle->text().toStdString(), en("settings.server.show-key"));
}

TEST_F(AccessCard, copies_and_the_copied_key_leaves_the_clipboard_only_while_it_holds_it) {
    struct Row {
        const char* name;
        std::function<void(gui::ParlomoWindow&)> after_copy;  // right after the key's copy
        QString clipboard;                                    // once the clearing delay has passed
    };
    const Row rows[] = {
        {"untouched", [](gui::ParlomoWindow&) {}, ""},
        {"user copied other text", [](gui::ParlomoWindow&) { QApplication::clipboard()->setText("mine"); }, "mine"},
        {"address copied after the key",
         [](gui::ParlomoWindow& w) { w.integrated_server_url_copy->click(); }, "ws://10.1.2.3:9001/v1/realtime"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto w = window({{"PARLOMO_SERVER_HOST", "10.1.2.3"}});
        serve(*w);
        const QString key = w->integrated_server_token->text();
        ASSERT_FALSE(key.isEmpty());
        // Masked, the key still copies its real text.
        w->integrated_server_token_copy->click();
        EXPECT_EQ(QApplication::clipboard()->text(), key);
        EXPECT_EQ(w->_server_secret_clipboard_value, key);
        EXPECT_EQ(w->_server_secret_copy_serial, 1);
        EXPECT_EQ(w->integrated_server_token_copy->text().toStdString(), en("settings.server.copied"));
        row.after_copy(*w);
        EXPECT_TRUE(process_events_until(
            [&] { return w->integrated_server_token_copy->text().toStdString() == en("settings.server.copy-key"); }, 2s));
        process_events_for(400ms);
        EXPECT_EQ(QApplication::clipboard()->text(), row.clipboard);
        EXPECT_TRUE(w->_server_secret_clipboard_value.isEmpty());
    }
}

TEST_F(AccessCard, a_second_copy_takes_over_and_quit_clears_at_once) {
    auto w = window({{"PARLOMO_SERVER_HOST", "10.1.2.3"}});
    w->server_secret_clear_delay = 400ms;
    serve(*w);
    const QString key = w->integrated_server_token->text();
    w->integrated_server_token_copy->click();
    process_events_for(250ms);
    w->integrated_server_token_copy->click();
    // The first copy's time is up: its timer finds a later serial and leaves the key.
    process_events_for(250ms);
    EXPECT_EQ(QApplication::clipboard()->text(), key);
    EXPECT_EQ(w->_server_secret_clipboard_value, key);
    process_events_for(300ms);
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());

    // A copy and a quit within the delay: the clipboard is emptied before the program ends.
    w->server_secret_clear_delay = 30s;
    w->integrated_server_token_copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), key);
    w->_quit();
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
    EXPECT_TRUE(w->_server_secret_clipboard_value.isEmpty());

    // An empty field copies nothing.
    QApplication::clipboard()->setText("kept");
    w->integrated_server_token->clear();
    w->integrated_server_token_copy->click();
    w->integrated_server_url->clear();
    w->integrated_server_url_copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "kept");
    EXPECT_EQ(w->_server_secret_copy_serial, 3);
}

TEST_F(AccessCard, refresh_texts_restores_the_copy_buttons_in_the_new_language) {
    auto w = window({{"PARLOMO_SERVER_HOST", "10.1.2.3"}});
    serve(*w);
    w->integrated_server_url_copy->click();
    EXPECT_EQ(w->integrated_server_url_copy->text().toStdString(), en("settings.server.copied"));
    w->translator = std::make_unique<Translator>("fr");
    w->refresh_texts();
    EXPECT_EQ(w->integrated_server_url_copy->text().toStdString(), Translator("fr").text("settings.server.copy-address"));
    EXPECT_EQ(w->integrated_server_token_toggle->text().toStdString(), Translator("fr").text("settings.server.show-key"));
}

}  // namespace
}  // namespace parlomo::testing
