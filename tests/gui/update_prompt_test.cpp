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

namespace parlomo::testing {
namespace {

struct Seen {
    QString title;
    QString text;
    QStringList buttons;
    Qt::TextFormat format = Qt::AutoText;
};

struct Outcome {
    std::string answer;
    Seen seen;
};

Outcome prompt_with(const std::string& mode, bool french, const QString& action, const std::string& notice = "Avis") {
    offscreen_application();
    auto seen = std::make_shared<Seen>();
    // Answers the box once it is up: clicks the button with `action` as its text, or presses
    // Escape, or closes the box's window.
    QTimer::singleShot(0, [seen, action] {
        auto again = std::make_shared<std::function<void()>>();
        *again = [seen, action, again] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                QTimer::singleShot(10, *again);
                return;
            }
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->format = box->textFormat();
            for (QAbstractButton* button : box->buttons()) seen->buttons << button->text();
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
    std::string answer = gui::prompt_update_notice(notice, mode, french);
    return {answer, *seen};
}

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
        QStringList sorted = outcome.seen.buttons;
        sorted.sort();
        QStringList expected = c.buttons;
        expected.sort();
        EXPECT_EQ(sorted, expected) << c.mode;
        EXPECT_EQ(outcome.seen.title, c.french ? "Mise à jour Parlomo" : "Parlomo update");
    }
}

TEST(UpdatePrompt, ShowsTheNoticeAsPlainTextOnTheProcesssApplication) {
    QApplication& application = offscreen_application();
    application.setApplicationName("other");
    const Outcome outcome = prompt_with("notice", true, "Fermer", "<b>Mise à jour</b>\n<a href='x'>lien</a>");
    EXPECT_EQ(outcome.seen.text.toStdString(), "<b>Mise à jour</b>\n<a href='x'>lien</a>");
    EXPECT_EQ(outcome.seen.format, Qt::PlainText);
    EXPECT_EQ(&gui::application_instance(), &application);
    EXPECT_EQ(application.applicationName(), "Parlomo");
    EXPECT_EQ(application.organizationName(), "Orvalen");
}

}  // namespace
}  // namespace parlomo::testing
