// The update prompt's message box, answered by the test: its buttons per mode and language,
// and what every way of ending it answers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "gui/update_prompt.h"
#include "gui_test_support.h"
#include "support/build_catalogues.h"

namespace parlomo::testing {
namespace {

// What the answering callback read from the box just before ending it, copied out once the prompt
// returns.
struct Seen {
    QString title;
    QString text;
    QStringList buttons;
    Qt::TextFormat format = Qt::AutoText;
    // Qt's own Yes while the box is up, as any text of Qt's in it would read.
    QString qt_yes;
};

struct Outcome {
    std::string answer;
    Seen seen;
};

// Calls prompt_update_notice, which blocks in its modal box. A zero-delay timer queued just before
// it answers the box from inside that loop, and the function returns the prompt's answer with what
// the box showed.
Outcome prompt_with(const std::string& mode, bool french, const QString& action, const std::string& notice = "Avis") {
    offscreen_application();
    // Shared, so the callbacks can fill it after prompt_with has moved on into the blocking
    // prompt.
    auto seen = std::make_shared<Seen>();
    // Answers the box once it is up: clicks the button with `action` as its text, or presses
    // Escape, or closes the box's window.
    QTimer::singleShot(0, [seen, action] {
        // The callback is held in a shared pointer so it can queue a copy of itself when the box
        // is not up yet.
        auto again = std::make_shared<std::function<void()>>();
        *again = [seen, action, again] {
            // Until the box runs its modal loop there is no active modal widget; the callback then
            // tries again every 10 ms.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                QTimer::singleShot(10, *again);
                return;
            }
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->format = box->textFormat();
            // Reads Qt's own translation of Yes while the box is up, to show which Qt catalogue is
            // installed at that moment.
            seen->qt_yes = QCoreApplication::translate("QPlatformTheme", "&Yes");
            for (QAbstractButton* button : box->buttons()) seen->buttons << button->text();
            // "Escape" and "close" are sentinel actions; any other value is matched against button
            // texts, and if no button matches, nothing is clicked.
            if (action == "Escape") {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QCoreApplication::sendEvent(box, &press);
            } else if (action == "close") {
                box->close();
            } else {
                for (QAbstractButton* button : box->buttons()) {
                    if (button->text() == action) button->click();
                }
            }
        };
        (*again)();
    });
    // Returns only once the box has ended, by which time the callback has filled seen.
    std::string answer = gui::prompt_update_notice(notice, mode, french);
    return {answer, *seen};
}

// Escape and the window's close give each mode its default answer: "closed" for a notice, "later"
// for optional and necessary updates. An unknown mode gets the necessary mode's two buttons.
TEST(UpdatePrompt, EachModeAnswersByTheButtonThatEndedTheBox) {
    struct Case {
        std::string mode;
        bool french;
        QString action;
        std::string answer;
        QStringList buttons;
    } cases[] = {
        {"notice", false, "Close", "closed", {"Close"}},
        {"notice", true, "Escape", "closed", {"Fermer"}},
        {"notice", false, "close", "closed", {"Close"}},
        {"optional", false, "Install", "install", {"Install", "Later", "Refuse"}},
        {"optional", true, "Refuser", "refused", {"Installer", "Plus tard", "Refuser"}},
        {"optional", false, "Later", "later", {"Install", "Later", "Refuse"}},
        {"optional", false, "Escape", "later", {"Install", "Later", "Refuse"}},
        {"optional", false, "close", "later", {"Install", "Later", "Refuse"}},
        {"necessary", true, "Installer", "install", {"Installer", "Plus tard"}},
        {"necessary", false, "Escape", "later", {"Install", "Later"}},
        {"something else", false, "Later", "later", {"Install", "Later"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = prompt_with(c.mode, c.french, c.action);
        EXPECT_EQ(outcome.answer, c.answer) << c.mode << " " << c.action.toStdString();
        // Both lists are sorted, so the buttons are compared as a set, whatever order the box
        // lists them in.
        QStringList sorted = outcome.seen.buttons;
        sorted.sort();
        QStringList expected = c.buttons;
        expected.sort();
        EXPECT_EQ(sorted, expected) << c.mode;
        // The title depends only on the language flag, never on the mode.
        EXPECT_EQ(outcome.seen.title, c.french ? "Mise à jour Parlomo" : "Parlomo update");
    }
}

// The notice is shown verbatim as plain text, markup and link included. The prompt uses the
// process's one application and gives it the program's identity.
TEST(UpdatePrompt, ShowsTheNoticeAsPlainTextOnTheProcesssApplication) {
    QApplication& application = offscreen_application();
    // A different name is set first, so the check below shows the prompt itself renamed the
    // application.
    application.setApplicationName("other");
    const Outcome outcome = prompt_with("notice", true, "Fermer", "<b>Mise à jour</b>\n<a href='x'>lien</a>");
    EXPECT_EQ(outcome.seen.text.toStdString(), "<b>Mise à jour</b>\n<a href='x'>lien</a>");
    EXPECT_EQ(outcome.seen.format, Qt::PlainText);
    EXPECT_EQ(&gui::application_instance(), &application);
    EXPECT_EQ(application.applicationName(), "Parlomo");
    EXPECT_EQ(application.organizationName(), "Orvalen");
}

// Whatever Qt shows of its own in the box speaks the box's language, French or English; the
// window that follows on the window's road puts its own language's in its place.
TEST(UpdatePrompt, QtsOwnTextsSpeakTheLanguageOfTheBoxThenOfTheWindow) {
    const auto french = system_qt_catalogue("qtbase_fr");
    const auto german = system_qt_catalogue("qtbase_de");
    // The test needs Qt's own French and German catalogues from the system and is skipped where
    // either is absent.
    if (!french || !german) {
        GTEST_SKIP() << "Qt's French or German catalogue (qtbase_fr.qm, qtbase_de.qm in Qt's translations "
                        "directory, from Debian's qt6-translations-l10n) is not installed";
    }
    const std::string oui = french->translate("QPlatformTheme", "&Yes").toStdString();
    // Makes sure the French catalogue really translates Yes; otherwise the French and English
    // checks below would pass trivially.
    ASSERT_NE(oui, "&Yes");
    EXPECT_EQ(prompt_with("notice", true, "Fermer").seen.qt_yes.toStdString(), oui);
    // An English box, shown right after a French one, leaves Qt's Yes untranslated, so the box's
    // language is installed for each prompt rather than left over.
    EXPECT_EQ(prompt_with("notice", false, "Close").seen.qt_yes.toStdString(), "&Yes");

    EXPECT_EQ(prompt_with("notice", true, "Fermer").seen.qt_yes.toStdString(), oui);
    GuiProfile profile;
    profile.write_settings(R"({"ui_language": "de"})");
    GuiContext context = profile.context();
    // Points the window at catalogues built under the profile directory, so a German window can
    // load its own texts.
    context.repository_root = build_tree_catalogues(profile.dir);
    gui::ParlomoWindow window(context);
    // Once a German window is built, Qt's own texts read in German: the window replaces the box's
    // Qt catalogue with one in its own language.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes").toStdString(),
              german->translate("QPlatformTheme", "&Yes").toStdString());
}

}  // namespace
}  // namespace parlomo::testing
