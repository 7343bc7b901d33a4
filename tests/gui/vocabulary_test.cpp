// The vocabulary editor: the file's limits in code points, and the dialog reading and writing
// the real private file of the profile's data directory.
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>

#include "core/unicode.h"
#include "gui/vocabulary_dialog.h"
#include "gui_test_support.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;

// Concatenates piece the given number of times; zero times gives an empty string.
std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// vocabulary_file_text trims each line and drops blank ones, treating every kind of line break as
// a break. It keeps at most 80 entries and cuts at 800 code points. In "a cut after a line break",
// the break after 799 x is the 800th code point, so yy is dropped.
TEST(VocabularyText, keeps_eighty_trimmed_entries_and_eight_hundred_code_points) {
    std::string eighty_one;
    // 81 short entries of three or four characters each come to 315 characters, so only the entry
    // limit can cut them.
    for (int i = 1; i <= 81; ++i) eighty_one += "w" + std::to_string(i) + "\n";
    std::string eighty;
    for (int i = 1; i <= 80; ++i) eighty += "w" + std::to_string(i) + "\n";
    const std::string e_acute = "\xc3\xa9";           // 2 bytes, 1 code point
    const std::string emoji = "\xf0\x9f\x98\x80";     // 4 bytes, 1 code point
    struct Row {
        const char* name;
        std::string editor;
        std::string file;
    };
    const Row rows[] = {
        {"the default list", "Parlomo\nChatGPT\nOpenAI\n", "Parlomo\nChatGPT\nOpenAI\n"},
        {"blank lines and spaces around", "  \n  Jean Dupont  \n\n\t Orvalen\t\n   ", "Jean Dupont\nOrvalen\n"},
        {"carriage returns and other breaks", "a\r\nb\rc\u2028d\xc2\x85" "e\x0b" "f", "a\nb\nc\nd\ne\nf\n"},
        {"81 entries", eighty_one, eighty},
        {"nothing", "", ""},
        {"blanks only", " \n\t\n \u3000 \n", ""},
        {"exactly 800", repeat("x", 800), repeat("x", 800) + "\n"},
        {"801 cut to 800", repeat("x", 801), repeat("x", 800) + "\n"},
        {"a cut after a line break", repeat("x", 799) + "\nyy", repeat("x", 799) + "\n"},
        {"800 two-byte characters", repeat(e_acute, 800), repeat(e_acute, 800) + "\n"},
        {"four-byte characters cut whole", repeat(emoji, 801), repeat(emoji, 800) + "\n"},
        {"a cut inside an entry", repeat("ab ", 266) + "cdef", repeat("ab ", 266) + "cd\n"},
    };
    // Every row's output ends each entry with a line feed, and an empty or all-blank editor gives
    // an empty file.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = gui::vocabulary_file_text(row.editor);
        EXPECT_EQ(file, row.file);
        // Cuts fall only on whole code points: 801 four-byte characters keep 800 of them, and no
        // output holds a carriage return or a broken UTF-8 sequence.
        EXPECT_EQ(file.find('\r'), std::string::npos);
        EXPECT_TRUE(unicode::is_valid_utf8(file));
    }
}

// Each test starts from English settings and a running service.
class Vocabulary : public ::testing::Test {
protected:
    void SetUp() override {
        profile.write_settings(R"({"ui_language": "en"})");
        profile.start_service();
    }
    GuiProfile profile;
    // Initialized from profile, which is declared first and so is built before this member.
    fs::path file = profile.data / "premium-vocabulary.txt";
};

// Finds a dialog button by its translated text in the dialog's own translator; returns nullptr
// when no button carries that text.
QPushButton* button(gui::VocabularyDialog& dialog, const std::string& key) {
    auto* box = dialog.findChild<QDialogButtonBox*>();
    for (QAbstractButton* b : box->buttons()) {
        if (b->text().toStdString() == dialog.translator.text(key)) return qobject_cast<QPushButton*>(b);
    }
    return nullptr;
}

// Opened from the window, the editor shows the default list when the file is missing. Save writes
// the trimmed text with mode 0600, and a saved empty list leaves an empty file.
TEST_F(Vocabulary, the_window_opens_the_editor_on_the_data_directory_file) {
    auto w = profile.window();
    // Opened by the window: the default list, then Cancel writes nothing.
    bool seen = false;
    // The dialog is modal, so _show_vocabulary blocks; the timer inspects and cancels it from
    // inside its loop. If the ASSERT fails, only the lambda returns, seen stays false, and the
    // check after the call reports it.
    QTimer::singleShot(100, [&] {
        auto* dialog = dynamic_cast<gui::VocabularyDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        seen = true;
        EXPECT_EQ(dialog->path, file);
        EXPECT_EQ(dialog->parentWidget(), w.get());
        EXPECT_EQ(dialog->windowTitle().toStdString(), w->translator->text("vocabulary.window.title"));
        EXPECT_EQ(dialog->minimumSize(), QSize(650, 470));
        EXPECT_EQ(dialog->editor->toPlainText(), "Parlomo\nChatGPT\nOpenAI\n");
        button(*dialog, "common.cancel")->click();
    });
    w->_show_vocabulary();
    EXPECT_TRUE(seen);
    // Cancel writes nothing, not even an empty file.
    EXPECT_FALSE(fs::exists(file));

    // Saved, read again by the next opening.
    {
        // The scope ends the dialog before the file is read back.
        gui::VocabularyDialog dialog(w.get(), *w->translator, file);
        dialog.editor->setPlainText("  Orvalen \n\nJean Dupont\n");
        button(dialog, "vocabulary.action.save")->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    EXPECT_EQ(read_file(file), "Orvalen\nJean Dupont\n");
    // Only the owner may read or write the saved file.
    EXPECT_EQ(mode_of(file), 0600u);
    gui::VocabularyDialog again(w.get(), *w->translator, file);
    EXPECT_EQ(again.editor->toPlainText(), "Orvalen\nJean Dupont\n");

    // An empty list is an empty file, not a missing one.
    again.editor->clear();
    // Saving an empty editor writes a zero-byte file rather than removing it.
    button(again, "vocabulary.action.save")->click();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
}

// When the path is a directory or a symbolic link, the dialog opens empty, and Save shows one
// error box naming the path. The dialog stays open with the user's text, and the file the link
// points to is never overwritten.
TEST_F(Vocabulary, a_file_that_cannot_be_read_or_written_opens_empty_and_save_says_why) {
    auto w = profile.window();
    struct Row {
        const char* name;
        std::function<void()> arrange;
    };
    const fs::path elsewhere = profile.dir / "elsewhere.txt";
    const Row rows[] = {
        {"a directory", [&] { fs::create_directories(file); }},
        {"a symbolic link",
         [&] {
             // The link's target has content, which the dialog must neither show nor replace.
             write_file(elsewhere, "secret\n");
             fs::create_symlink(elsewhere, file);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's directory or link before this row arranges its own.
        fs::remove_all(file);
        row.arrange();
        gui::VocabularyDialog dialog(w.get(), *w->translator, file);
        EXPECT_EQ(dialog.editor->toPlainText(), "");
        dialog.editor->setPlainText("Orvalen");
        // Records the message boxes opened while it lives, so the save's error box can be checked.
        MessageBoxes boxes;
        // Shown, so a save that closed the dialog would show up in the visibility check below.
        dialog.show();
        button(dialog, "vocabulary.action.save")->click();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title.toStdString(), w->translator->text("error.title"));
        EXPECT_NE(boxes.seen[0].text.toStdString().find(file.string()), std::string::npos);
        EXPECT_TRUE(dialog.isVisible()) << "stays open with the user's text";
        EXPECT_EQ(dialog.editor->toPlainText(), "Orvalen");
        if (fs::is_symlink(file)) {
            EXPECT_EQ(read_file(elsewhere), "secret\n");
        }
        // Nothing but the entry itself in the directory.
        for (const auto& entry : fs::directory_iterator(profile.data)) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
}  // namespace parlomo::testing
