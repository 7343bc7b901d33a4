// The history window on a real history database: listing, search, preview, copy, deletion
// with the retained audio, exports read back from disk, what another process does to the
// database meanwhile, and how the main window opens it. The questions and the file chooser
// are answered by the tests; every message box is real and read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeView>
#include <QVBoxLayout>

#include <chrono>
#include <set>

#include "core/json.h"
#include "gui/history_dialog.h"
#include "gui_test_support.h"
#include "history_window_support.h"
#include "support/build_catalogues.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;
using gui::HistoryDialog;
using gui::HistoryPrompts;

// 2023-11-14 22:13:20 UTC; the tests run two hours east of UTC, where it is already the 15th.
constexpr std::int64_t BASE_MS = 1'700'000'000'000;
// One minute in milliseconds; rows spaced by it fall into consecutive minutes of the list line and
// consecutive timestamps of the exports.
constexpr std::int64_t MINUTE_MS = 60'000;
// A POSIX TZ value, in which the offset after the name counts westward, so -2 puts local time two
// hours ahead of UTC. SetUp and the list-line test set it and call tzset, so the dialog's local
// times are the same on any machine.
constexpr const char* TIME_ZONE = "PLM-2";

// One English translator for the whole process, built on first use. HistoryDialog is handed it and
// exposes it by address (the window test compares addresses), so it has to outlive every dialog,
// which a function-local static does.
const Translator& english() {
    static const Translator translator("en");
    return translator;
}
// Looks a catalogue key up with its arguments and turns the UTF-8 result into a QString, so
// expectations compare straight against widget, box and prompt texts.
template <typename... Arguments>
QString en_qt(std::string_view key, const Arguments&... arguments) {
    return QString::fromStdString(english().text(key, arguments...));
}

// The rule between records of a text export, 72 hyphens, rebuilt here so the expected file can be
// spelt out byte for byte.
std::string separator_line() { return std::string(72, '-'); }

// Standard error of this process, for as long as the capture lives.
class StderrCapture {
public:
    // Redirects file descriptor 2 into a file in the capture's own scratch directory. The file is
    // put in place with dup2 and its own descriptor is then closed, so fd 2 is its only reference.
    StderrCapture() {
        // Anything stdio still buffers was written before the capture; flushing now keeps it out
        // of the file.
        std::fflush(stderr);
        // The original standard error is kept, so restore can put it back.
        _saved = ::dup(2);
        // Truncated on open, so text() returns only what this capture saw; mode 0600 leaves it
        // readable and writable by the owner only.
        int fd = ::open(_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Restores on destruction as well, so a test that stops before calling text() does not leave
    // the rest of the run's errors going into a removed file.
    ~StderrCapture() { restore(); }
    // Ends the capture, then reads the file. restore flushes and swaps fd 2 back first, so the
    // file is complete when it is read. A second call reads the same file again, since restore
    // does nothing once _saved is -1.
    std::string text() {
        restore();
        return read_file(_file);
    }

private:
    void restore() {
        // -1 marks a capture already ended, so restore runs only once between text() and the
        // destructor.
        if (_saved < 0) return;
        // Pushes what stdio buffered during the capture into the file before fd 2 changes back.
        std::fflush(stderr);
        ::dup2(_saved, 2);
        ::close(_saved);
        _saved = -1;
    }
    // Declared before _file because members are initialised in declaration order: the directory
    // must exist when _file is built from it.
    TempDir _dir{"parlomo-stderr"};
    fs::path _file = _dir / "stderr";
    int _saved = -1;
};

// The texts of the rows the dialog holds, in its own order (newest first), to compare a whole
// listing at once. It reads dialog.rows, not the list widget, so tests check the widget's count
// separately where it matters.
std::vector<std::string> listed(const HistoryDialog& dialog) {
    std::vector<std::string> texts;
    for (const auto& row : dialog.rows) texts.push_back(row.text);
    return texts;
}

// Builds HistoryDialog on the HistoryFiles database with scripted prompts. Each question and each
// file chooser is recorded. Questions get `answer`, and the chooser returns what `choose` gives,
// or an empty choice when `choose` is unset.
class HistoryWindow : public ::testing::Test {
protected:
    // The application must exist before any widget. TZ is set in each test because tzset rereads
    // it only when called.
    void SetUp() override {
        offscreen_application();
        ::setenv("TZ", TIME_ZONE, 1);
        ::tzset();
    }

    // A fresh dialog on each call. The prompt lambdas capture this, so they read `answer` and
    // `choose` as they stand when the dialog asks, not when it was opened.
    std::unique_ptr<HistoryDialog> open(bool optional_tools = true) {
        HistoryPrompts prompts;
        // Records the question and replies with the current `answer`; the dialog passes itself as
        // parent, which the tests check.
        prompts.ask = [this](QWidget* parent, const QString& title, const QString& message) {
            questions.push_back({parent, title, message});
            return answer;
        };
        // Records the chooser's caption, start path and filter string exactly as the dialog built
        // them.
        prompts.choose_export_file = [this](QWidget* parent, const QString& caption, const QString& start,
                                            const QString& filters) {
            choosers.push_back({parent, caption, start, filters});
            // With no `choose`, a default FileChoice comes back, which the cancel test treats as a
            // cancelled chooser.
            return choose ? choose(start) : HistoryPrompts::FileChoice{};
        };
        // No parent widget: the unique_ptr owns the dialog. optional_tools decides whether the
        // search field and both export buttons are built.
        return std::make_unique<HistoryDialog>(nullptr, english(), files.store, optional_tools, prompts);
    }

    // Counts the whole table through the store, whatever the dialog lists or filters.
    std::int64_t rows_in_database() const { return files.store.count(); }

    // What the dialog passed to ask, so tests can check parent, title and message.
    struct Question {
        QWidget* parent;
        QString title;
        QString message;
    };
    // What the dialog passed to the chooser: parent, caption, proposed start path and the filter
    // string.
    struct Chooser {
        QWidget* parent;
        QString caption;
        QString start;
        QString filters;
    };
    // A scratch history: the database, its audio directory and helpers that add rows; the dialog
    // works on files.store.
    HistoryFiles files;
    // The reply to every question until a test changes it; true stands for Yes.
    bool answer = true;
    std::vector<Question> questions;
    // Given the start path the dialog proposes; when unset the chooser reports no choice.
    std::function<HistoryPrompts::FileChoice(const QString& start)> choose;
    std::vector<Chooser> choosers;
};

// ---- Construction and listing ------------------------------------------------------------

TEST_F(HistoryWindow, builds_its_widgets_in_order_with_the_catalogue_texts) {
    // Both builds are checked in one test, since the optional tools change the number of root rows
    // and the button row.
    for (bool tools : {false, true}) {
        SCOPED_TRACE(tools ? "with the optional tools" : "without the optional tools");
        auto dialog = open(tools);
        EXPECT_EQ(dialog->windowTitle(), en_qt("history.window.title"));
        EXPECT_EQ(dialog->minimumSize(), QSize(760, 470));
        EXPECT_TRUE(dialog->maximumSize().width() > 760) << "a minimum only";

        // Only the heading and the count line carry object names of the style sheet.
        std::set<QString> names;
        // Qt gives some of its internal children names starting with qt_; only the names this code
        // sets are collected.
        for (QWidget* widget : dialog->findChildren<QWidget*>()) {
            if (!widget->objectName().isEmpty() && !widget->objectName().startsWith("qt_")) {
                names.insert(widget->objectName());
            }
        }
        EXPECT_EQ(names, (std::set<QString>{"heading", "muted"}));
        auto* heading = dialog->findChild<QLabel*>("heading");
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text(), en_qt("history.list.title"));
        EXPECT_EQ(dialog->findChild<QLabel*>("muted"), dialog->count);

        // The root is expected to be a vertical layout: heading, count, a search row when tools
        // exist, the list-and-preview body, then the buttons.
        auto* root = qobject_cast<QVBoxLayout*>(dialog->layout());
        ASSERT_NE(root, nullptr);
        // Five root rows with tools (the search row is the third), four without. The body and the
        // button row are always the last two, so they are reached from the end.
        const int rows_of_root = tools ? 5 : 4;
        ASSERT_EQ(root->count(), rows_of_root);
        EXPECT_EQ(root->itemAt(0)->widget(), heading);
        EXPECT_EQ(root->itemAt(1)->widget(), dialog->count);
        if (tools) {
            auto* search_row = root->itemAt(2)->layout();
            ASSERT_NE(search_row, nullptr);
            ASSERT_NE(dialog->search, nullptr);
            EXPECT_EQ(qobject_cast<QLabel*>(search_row->itemAt(0)->widget())->text(),
                      en_qt("history.filter.search-label"));
            EXPECT_EQ(search_row->itemAt(1)->widget(), dialog->search);
            // Stretch 1 on the field lets it take the row's spare width beside its label.
            EXPECT_EQ(static_cast<QHBoxLayout*>(search_row)->stretch(1), 1);
            EXPECT_EQ(dialog->search->placeholderText(), en_qt("history.search.accessible"));
            EXPECT_EQ(dialog->search->accessibleName(), en_qt("history.search.accessible"));
        } else {
            EXPECT_EQ(dialog->search, nullptr);
            EXPECT_TRUE(dialog->findChildren<QLineEdit*>().isEmpty());
            EXPECT_EQ(dialog->export_filtered_button, nullptr);
            EXPECT_EQ(dialog->export_all_button, nullptr);
        }
        // The body is the second row from the end and the only one with stretch, so extra height
        // goes to the list and the preview.
        auto* body = qobject_cast<QHBoxLayout*>(root->itemAt(rows_of_root - 2)->layout());
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(root->stretch(rows_of_root - 2), 1);
        EXPECT_EQ(body->itemAt(0)->widget(), dialog->list);
        EXPECT_EQ(body->itemAt(1)->widget(), dialog->preview);
        // List and preview share the width 2 to 3.
        EXPECT_EQ(body->stretch(0), 2);
        EXPECT_EQ(body->stretch(1), 3);
        EXPECT_EQ(dialog->list->accessibleName(), en_qt("history.list.title"));
        EXPECT_TRUE(dialog->preview->isReadOnly());
        EXPECT_EQ(dialog->preview->accessibleName(), en_qt("history.detail.select-prompt"));

        QStringList buttons;
        auto* button_row = root->itemAt(rows_of_root - 1)->layout();
        for (int i = 0; i < button_row->count(); ++i) {
            auto* button = qobject_cast<QPushButton*>(button_row->itemAt(i)->widget());
            // A spacer has no widget, so it is recorded as <stretch>; this pins the close button
            // after the gap.
            buttons << (button ? button->text() : QStringLiteral("<stretch>"));
        }
        QStringList expected{en_qt("history.action.copy"), en_qt("history.action.delete"), en_qt("history.action.delete-all")};
        if (tools) expected << en_qt("history.action.export-filtered") << en_qt("history.action.export-all");
        expected << "<stretch>" << en_qt("common.close");
        EXPECT_EQ(buttons, expected);

        // Shown first so the test can see the dialog hide. The close button accepts the dialog
        // rather than rejecting it.
        dialog->show();
        qobject_cast<QPushButton*>(button_row->itemAt(button_row->count() - 1)->widget())->click();
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_FALSE(dialog->isVisible());
    }
}

TEST_F(HistoryWindow, an_empty_history_offers_nothing) {
    auto dialog = open();
    EXPECT_EQ(dialog->count->text(), en_qt("history.count.none"));
    EXPECT_EQ(dialog->list->count(), 0);
    EXPECT_EQ(dialog->preview->toPlainText(), en_qt("history.detail.select-prompt"));
    // open() defaults to the tools, so both export buttons exist here; with no rows every button
    // is disabled.
    for (QPushButton* button : {dialog->copy_button, dialog->delete_button, dialog->delete_all_button,
                                dialog->export_filtered_button, dialog->export_all_button}) {
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    }
}

TEST_F(HistoryWindow, lists_the_newest_five_hundred_with_a_count_of_the_listed_rows) {
    // One row gives the singular count text, not the plural with 1.
    files.add({{BASE_MS - MINUTE_MS, "la seule"}});
    EXPECT_EQ(open()->count->text(), en_qt("history.count.one"));

    // 599 more rows make 600 in all. The listing stops at 500, so the oldest numbered rows and the
    // single earlier row are left out; the last one listed is number 99, since 598 − 500 + 1 = 99.
    files.add(files.numbered(599, BASE_MS, [](int i) { return "dictée n°" + std::to_string(i); }));
    auto dialog = open();
    EXPECT_EQ(dialog->rows.size(), 500u);
    EXPECT_EQ(dialog->list->count(), 500);
    // The count reports the 500 rows listed, not the 600 stored.
    EXPECT_EQ(dialog->count->text(), en_qt("history.count.many", 500));
    EXPECT_EQ(dialog->rows.front().text, "dictée n°598") << "newest first";
    EXPECT_EQ(dialog->rows.back().text, "dictée n°99");
    // 598 minutes after 00:13 on the 15th, local time.
    EXPECT_EQ(dialog->list->item(0)->text(), QString::fromUtf8("2023-11-15 10:11  ·  dictée n°598"));
    EXPECT_EQ(dialog->list->currentRow(), -1) << "a listing chooses no current row";
    EXPECT_FALSE(dialog->copy_button->isEnabled());
    EXPECT_FALSE(dialog->delete_button->isEnabled());
    // Delete all and both exports need rows in the database, not a current row.
    EXPECT_TRUE(dialog->delete_all_button->isEnabled());
    EXPECT_TRUE(dialog->export_filtered_button->isEnabled());
    EXPECT_TRUE(dialog->export_all_button->isEnabled());
}

TEST(HistoryListLine, shows_the_local_minute_and_the_first_eighty_characters_on_one_line) {
    // history_list_line is a free function, but it reads local time, so this test sets the same
    // zone as the fixture.
    offscreen_application();
    ::setenv("TZ", TIME_ZONE, 1);
    ::tzset();
    // 100 characters in which every tenth is é, two bytes in UTF-8. The first 80 characters are 88
    // bytes, so the expected line takes substr(0, 88): the cut counts characters, not bytes.
    const std::string hundred = [] {
        std::string text;
        for (int i = 0; i < 100; ++i) text += (i % 10 == 9) ? "é" : "a";
        return text;
    }();
    // Each row traces one rule of the line. Spaces around the text go, a newline becomes a space,
    // and a carriage return stays. BASE_MS lies 20 s into its minute, so +39 999 ms stays in that
    // minute and +40 000 ms reaches the next. Blank text leaves only the prefix, and time zero
    // reads 02:00 in the two-hour zone.
    struct Row {
        std::int64_t created_at_ms;
        std::string text;
        std::string line;
    } const rows[] = {
        {BASE_MS, "  première ligne\nseconde ligne  ", "2023-11-15 00:13  ·  première ligne seconde ligne"},
        {BASE_MS + 39'999, "même minute", "2023-11-15 00:13  ·  même minute"},
        {BASE_MS + 40'000, "\n\nvide autour\n", "2023-11-15 00:14  ·  vide autour"},
        {BASE_MS, "retour\r\nchariot", "2023-11-15 00:13  ·  retour\r chariot"},
        {BASE_MS, hundred, "2023-11-15 00:13  ·  " + hundred.substr(0, 88)},  // 72 a and 8 é: 80 characters
        {BASE_MS, " \n ", "2023-11-15 00:13  ·  "},
        {0, "epoch", "1970-01-01 02:00  ·  epoch"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Only the time and the text vary; the other fields are fixed and do not appear in the
        // line.
        history::HistoryRow stored{1, row.created_at_ms, "fr-FR", 0, row.text, ""};
        EXPECT_EQ(gui::history_list_line(stored).toStdString(), row.line);
    }
}

TEST_F(HistoryWindow, selecting_previews_the_whole_text_and_copy_puts_it_on_the_clipboard) {
    // Longer than 80 characters and not plain ASCII, so the preview has to show the whole stored
    // text, not the shortened list line.
    const std::string long_text = std::string(60, 'x') + " « Réunion » " + std::string(30, 'y') + " €";
    files.add({{BASE_MS, "première ligne  \n\n  seconde ligne"}, {BASE_MS + MINUTE_MS, long_text}});
    auto dialog = open();
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A known clipboard text first, to tell a copy that did nothing from one that copied.
    clipboard->setText("avant", QClipboard::Clipboard);

    // Called directly because the button is disabled with no current row; the method itself must
    // also do nothing then.
    dialog->_copy();
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard), "avant") << "no current row: nothing copied";

    // Row 0 is the newer dictation, the long one, since the list is newest first.
    dialog->list->setCurrentRow(0);
    EXPECT_EQ(dialog->preview->toPlainText().toStdString(), long_text);
    EXPECT_TRUE(dialog->copy_button->isEnabled());
    EXPECT_TRUE(dialog->delete_button->isEnabled());
    dialog->copy_button->click();
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard).toStdString(), long_text);

    dialog->list->setCurrentRow(1);
    // The preview keeps the inner blank lines and spaces that the list line removes.
    EXPECT_EQ(dialog->preview->toPlainText().toStdString(), "première ligne  \n\n  seconde ligne");
    dialog->copy_button->click();
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard).toStdString(), "première ligne  \n\n  seconde ligne");

    // A reload clears the selection and the preview and disables the per-row buttons again.
    dialog->reload();
    EXPECT_EQ(dialog->list->currentRow(), -1);
    EXPECT_EQ(dialog->preview->toPlainText(), en_qt("history.detail.select-prompt"));
    EXPECT_FALSE(dialog->copy_button->isEnabled());
    EXPECT_FALSE(dialog->delete_button->isEnabled());
}

TEST_F(HistoryWindow, the_search_reloads_at_every_keystroke) {
    // Four rows a minute apart; newest first fixes the order in every expectation below.
    files.add({{BASE_MS, "Réunion budget"},
               {BASE_MS + 1 * MINUTE_MS, "Bilan trimestriel"},
               {BASE_MS + 2 * MINUTE_MS, "Meeting notes", "en-US"},
               {BASE_MS + 3 * MINUTE_MS, "ÉTÉ 100% chaud"}});
    auto dialog = open();

    // Keys are typed, not set, to go through the field's reload at each keystroke. "b" matches
    // "Bilan" and "budget", so the match ignores ASCII case.
    type_keys(dialog->search, "b");
    EXPECT_EQ(listed(*dialog), (std::vector<std::string>{"Bilan trimestriel", "Réunion budget"}));
    EXPECT_EQ(dialog->count->text(), en_qt("history.count.many", 2));
    // The field now holds "bu", which only "Réunion budget" contains.
    type_keys(dialog->search, "u");
    EXPECT_EQ(listed(*dialog), (std::vector<std::string>{"Réunion budget"}));
    EXPECT_EQ(dialog->count->text(), en_qt("history.count.one"));

    // Each row sets the whole field, which reloads just as typing does. A blank or all-space
    // search lists everything, and " notes " finds its row, so spaces around the search are
    // ignored.
    struct Row {
        QString search;
        std::vector<std::string> texts;
    } const rows[] = {
        {"", {"ÉTÉ 100% chaud", "Meeting notes", "Bilan trimestriel", "Réunion budget"}},
        {"   ", {"ÉTÉ 100% chaud", "Meeting notes", "Bilan trimestriel", "Réunion budget"}},
        {" notes ", {"Meeting notes"}},
        {"EN-us", {"Meeting notes"}},               // the language matches too
        {"été", {}},                                  // only ASCII letters are folded
        {"%", {"ÉTÉ 100% chaud"}},                    // no pattern characters
        {"_", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.search.toStdString());
        dialog->search->setText(row.search);
        EXPECT_EQ(listed(*dialog), row.texts);
        EXPECT_EQ(dialog->list->count(), static_cast<int>(row.texts.size()));
    }

    // A search with no match disables only the filtered export. Delete all and export all go by
    // the database, which still holds four rows.
    dialog->search->setText("zzz");
    EXPECT_EQ(dialog->count->text(), en_qt("history.count.none"));
    EXPECT_FALSE(dialog->export_filtered_button->isEnabled());
    EXPECT_TRUE(dialog->delete_all_button->isEnabled()) << "the database still holds dictations";
    EXPECT_TRUE(dialog->export_all_button->isEnabled());
}

TEST_F(HistoryWindow, what_another_process_adds_appears_at_the_next_reload) {
    files.add({{BASE_MS, "avant"}});
    auto dialog = open();
    ASSERT_EQ(dialog->list->count(), 1);

    // A separate Python process inserts a row through sqlite3, as another program would, and waits
    // up to 10 s for any lock.
    process::Options options;
    options.argv = {PARLOMO_PYTHON, "-c",
                    "import sqlite3, sys\n"
                    "db = sqlite3.connect(sys.argv[1], timeout=10)\n"
                    "db.execute(\"INSERT INTO dictations (created_at_ms, language, duration_ms, text, audio_path) "
                    "VALUES (?, 'fr-FR', 900, ?, '')\", (int(sys.argv[2]), 'ajoutée par le service'))\n"
                    "db.commit()\n",
                    files.database.string(), std::to_string(BASE_MS + MINUTE_MS)};
    // Status 0 means the insert was committed before the check below.
    ASSERT_EQ(process::run(options).status, 0);
    EXPECT_EQ(dialog->list->count(), 1) << "nothing reads the database between reloads";

    // A key and a clear make two reloads; the second, with an empty search, lists both rows.
    type_keys(dialog->search, "a");
    dialog->search->clear();
    EXPECT_EQ(listed(*dialog), (std::vector<std::string>{"ajoutée par le service", "avant"}));
}

TEST_F(HistoryWindow, a_listing_that_fails_leaves_the_window_as_it_was_and_says_why_on_standard_error) {
    files.add({{BASE_MS, "premier"}, {BASE_MS + MINUTE_MS, "second"}});
    auto dialog = open();
    dialog->list->setCurrentRow(0);

    // Another program puts a symbolic link where the database was: the store refuses it.
    fs::rename(files.database, files.dir / "elsewhere.sqlite3");
    // The link leads to the real database, so the search fails only because the store refuses a
    // link, not because data is missing.
    fs::create_symlink(files.dir / "elsewhere.sqlite3", files.database);
    // Captured only around this reload, so the text holds just this failure.
    StderrCapture errors;
    type_keys(dialog->search, "s");
    const std::string said = errors.text();

    // The message names the action and carries the store's own error text.
    EXPECT_NE(said.find("history search"), std::string::npos) << said;
    EXPECT_NE(said.find("Fichier privé Parlomo invalide"), std::string::npos) << said;
    // The failed reload changed nothing: rows, current row, count and preview are as before.
    EXPECT_EQ(listed(*dialog), (std::vector<std::string>{"second", "premier"}));
    EXPECT_EQ(dialog->list->count(), 2);
    EXPECT_EQ(dialog->list->currentRow(), 0);
    EXPECT_EQ(dialog->count->text(), en_qt("history.count.many", 2));
    EXPECT_EQ(dialog->preview->toPlainText(), "second");
}

// ---- Deletion ------------------------------------------------------------------------------

TEST_F(HistoryWindow, delete_asks_then_removes_the_row_and_its_retained_wav) {
    // Three rows a minute apart, each with an audio_path that exists on disk, as the checks below
    // confirm.
    const auto rows = files.numbered(3, BASE_MS, [](int i) { return "dictée " + std::to_string(i); });
    files.add(rows);
    auto dialog = open();
    // Installed so that any box would be recorded and closed; a plain deletion is expected to show
    // none.
    MessageBoxes boxes;

    // No current row yet, so the method returns before asking.
    dialog->_delete();
    EXPECT_TRUE(questions.empty()) << "no current row: nothing to ask";

    dialog->list->setCurrentRow(1);  // "dictée 1", a minute after the first
    // With No, the question is asked, but the database, the audio files and the selection stay as
    // they were.
    answer = false;
    dialog->delete_button->click();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].parent, dialog.get());
    EXPECT_EQ(questions[0].title, en_qt("history.delete.title"));
    // The question names the row by the same local minute the list line shows: one minute after
    // BASE_MS.
    EXPECT_EQ(questions[0].message, en_qt("history.delete.message", "2023-11-15 00:14"));
    EXPECT_EQ(rows_in_database(), 3);
    EXPECT_TRUE(fs::exists(rows[1].audio_path));
    EXPECT_EQ(dialog->list->currentRow(), 1) << "the row stays current";

    // With Yes, only that row and its audio file go; the reload that follows leaves no row
    // current.
    answer = true;
    dialog->delete_button->click();
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(rows_in_database(), 2);
    EXPECT_FALSE(fs::exists(rows[1].audio_path));
    EXPECT_TRUE(fs::exists(rows[0].audio_path));
    EXPECT_TRUE(fs::exists(rows[2].audio_path));
    EXPECT_EQ(listed(*dialog), (std::vector<std::string>{"dictée 2", "dictée 0"}));
    EXPECT_EQ(dialog->list->currentRow(), -1);
    EXPECT_EQ(dialog->preview->toPlainText(), en_qt("history.detail.select-prompt"));
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(HistoryWindow, deleting_a_row_that_another_process_removed_reloads_without_a_box) {
    files.add({{BASE_MS, "un"}, {BASE_MS + MINUTE_MS, "deux"}});
    auto dialog = open();
    dialog->list->setCurrentRow(0);
    {
        // A second store on the same file deletes the selected row behind the dialog's back, as
        // another process could.
        history::HistoryStore other(files.database.string());
        ASSERT_TRUE(other.delete_(dialog->rows[0].id));
    }
    MessageBoxes boxes;
    // The dialog still asks. Finding the row already gone, it reloads instead of showing an error,
    // and only "un" is left.
    dialog->_delete();
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(listed(*dialog), (std::vector<std::string>{"un"}));
}

TEST_F(HistoryWindow, delete_all_asks_with_the_number_of_dictations_in_the_whole_database) {
    auto dialog = open();
    // An empty database: neither a question nor a deletion.
    dialog->_delete_all();
    EXPECT_TRUE(questions.empty()) << "nothing to delete: no question";

    files.add({{BASE_MS, "seule"}});
    // The reload enables the button; while the list was empty it was disabled, and click() does
    // nothing on a disabled button.
    dialog->reload();
    answer = false;
    dialog->delete_all_button->click();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, en_qt("history.delete-all.title"));
    // One dictation gets its own singular message.
    EXPECT_EQ(questions[0].message, en_qt("history.delete-all.message-one", 1));
    EXPECT_EQ(rows_in_database(), 1) << "answered No";

    // Two more rows, and a search that lists one; the question counts the whole database, three,
    // not the listing.
    files.add({{BASE_MS + MINUTE_MS, "autre"}, {BASE_MS + 2 * MINUTE_MS, "encore"}});
    dialog->search->setText("seule");
    dialog->delete_all_button->click();
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[1].message, en_qt("history.delete-all.message-many", 3)) << "the whole database, not the listing";
}

TEST_F(HistoryWindow, delete_all_removes_every_row_and_only_the_audio_inside_history_audio) {
    // Audio that delete all must leave alone: a file outside the audio directory, a link inside it
    // that points outside, and a file ending in .part. The nested file with an upper-case .WAV
    // extension inside the audio directory is removed with the managed one.
    TempDir outside_dir("parlomo-outside");
    const fs::path outside = outside_dir / "garde.wav";
    write_file(outside, "RIFF");
    const fs::path link = files.audio / "lien.wav";
    const fs::path nested = files.audio / "2023" / "imbriqué.WAV";
    const fs::path partial = files.audio / "20231115-001320-0000000000000009.wav.part";
    const fs::path managed = files.wav(1);
    fs::create_directories(nested.parent_path());
    write_file(nested, "RIFF");
    write_file(partial, "RIFF");
    fs::create_symlink(outside, link);

    // The nested path is stored with spaces around it, and its file is still removed, so the
    // stored path is trimmed before use.
    files.add({{BASE_MS, "géré", "fr-FR", managed.string()},
               {BASE_MS + 1 * MINUTE_MS, "imbriqué en capitales", "fr-FR", "  " + nested.string() + "  "},
               {BASE_MS + 2 * MINUTE_MS, "hors du dossier", "fr-FR", outside.string()},
               {BASE_MS + 3 * MINUTE_MS, "lien symbolique", "fr-FR", link.string()},
               {BASE_MS + 4 * MINUTE_MS, "fichier partiel", "fr-FR", partial.string()},
               {BASE_MS + 5 * MINUTE_MS, "sans audio"}});
    auto dialog = open();
    dialog->search->setText("audio");  // one row listed; every row goes
    ASSERT_EQ(dialog->list->count(), 1);
    MessageBoxes boxes;
    dialog->delete_all_button->click();

    ASSERT_EQ(questions.size(), 1u);
    // All six rows are counted, though only one is listed.
    EXPECT_EQ(questions[0].message, en_qt("history.delete-all.message-many", 6));
    EXPECT_EQ(rows_in_database(), 0);
    EXPECT_FALSE(fs::exists(managed));
    EXPECT_FALSE(fs::exists(nested));
    EXPECT_TRUE(fs::exists(outside));
    // The link itself is kept, not only the file it points to.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(dialog->list->count(), 0);
    EXPECT_EQ(dialog->count->text(), en_qt("history.count.none"));
    // After the reload there are no rows, so the buttons that need rows are disabled.
    EXPECT_FALSE(dialog->delete_all_button->isEnabled());
    EXPECT_FALSE(dialog->export_all_button->isEnabled());
}

TEST_F(HistoryWindow, a_database_held_by_another_process_gives_the_delete_error_box_after_the_busy_time_out) {
    files.add({{BASE_MS, "un"}, {BASE_MS + MINUTE_MS, "deux"}});
    auto dialog = open();
    dialog->list->setCurrentRow(0);
    // While this lives, another process holds the database for writing, so the store's delete has
    // to wait and then give up.
    DatabaseHolder service(files.database, "write");
    MessageBoxes boxes;

    // The click runs the delete before returning, so the time around it is the store's wait: at
    // least 4.5 s shows it waited for the lock, and under 30 s that it gave up.
    const auto started = std::chrono::steady_clock::now();
    dialog->delete_button->click();
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen[0].title, en_qt("error.title"));
    // The box carries the delete message with sqlite's own text, "database is locked", as its
    // argument, shown as plain text.
    EXPECT_EQ(boxes.seen[0].text, en_qt("history.error.delete", "database is locked"));
    EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
    EXPECT_EQ(boxes.seen[0].parent, dialog.get());
    EXPECT_GE(took, 4500ms) << "the store waited for the other process";
    EXPECT_LT(took, 30s);
    // After the failure the dialog keeps its listing and its current row.
    EXPECT_EQ(dialog->list->count(), 2) << "not reloaded";
    EXPECT_EQ(dialog->list->currentRow(), 0);

    // Once the lock is released, the same click deletes and reloads, and no further box opens.
    service.release();
    dialog->delete_button->click();
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(listed(*dialog), (std::vector<std::string>{"un"}));
}

// ---- Export ----------------------------------------------------------------------------------

TEST(ExportTarget, the_chosen_filter_and_the_typed_name_settle_the_file_and_its_format) {
    // Read off the rows: with the text filter a suffix stays and a missing one becomes .txt. With
    // the CSV filter another suffix is replaced (only the last one, so .tar.gz gives .tar.csv) and
    // a missing one becomes .csv. A .csv suffix in any case is kept and means CSV under either
    // filter. A lone leading dot or a trailing dot is no suffix, hence .profile.csv and memo..csv.
    struct Row {
        bool csv_filter;
        std::string typed;
        std::string path;
        bool csv;
    } const rows[] = {
        {false, "/d/report", "/d/report.txt", false},
        {false, "/d/report.txt", "/d/report.txt", false},
        {false, "/d/report.md", "/d/report.md", false},
        {false, "/d/report.csv", "/d/report.csv", true},
        {false, "/d/report.CsV", "/d/report.CsV", true},
        {true, "/d/report", "/d/report.csv", true},
        {true, "/d/report.txt", "/d/report.csv", true},
        {true, "/d/report.CSV", "/d/report.CSV", true},
        {true, "/d/archive.tar.gz", "/d/archive.tar.csv", true},
        {true, "/d/.profile", "/d/.profile.csv", true},
        {false, "/d/.profile", "/d/.profile.txt", false},
        {true, "/d/memo.", "/d/memo..csv", true},
        {false, "/d/v1.2/notes", "/d/v1.2/notes.txt", false},  // a dot in a directory is no suffix
        {true, "/d/v1.2/notes", "/d/v1.2/notes.csv", true},
        {false, "/d/données.CSV", "/d/données.CSV", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed + (row.csv_filter ? " with the CSV filter" : " with the text filter"));
        const auto target = gui::settle_export_target(row.typed, row.csv_filter);
        EXPECT_EQ(target.path, row.path);
        EXPECT_EQ(target.csv, row.csv);
    }
}

TEST_F(HistoryWindow, a_csv_export_is_a_private_file_that_python_reads_back_as_the_stored_texts) {
    // An audio path for the oldest row, which the export writes in the audio column.
    const fs::path wav = files.wav(7);
    // Texts for CSV edge cases: an inner newline, quotes with the ; delimiter, commas with blank
    // lines and trailing spaces, and a text starting with =; durations from 4200 down to 0.
    const std::vector<Dictation> rows = {
        {BASE_MS, "Première ligne\nseconde ligne", "fr-FR", wav.string(), 4200},
        {BASE_MS + 1 * MINUTE_MS, "Il a dit « oui », puis \"non\"; voilà", "fr-FR", "", 800},
        {BASE_MS + 2 * MINUTE_MS, "a,b;c\n\nd  ", "en-US", "", 1},
        {BASE_MS + 3 * MINUTE_MS, "=SOMME(A1:A2)", "fr-FR", "", 0},
    };
    files.add(rows);
    const fs::path chosen = files.dir / "exports" / "rapport";  // its directory does not exist yet
    // The chooser returns a name without a suffix and the CSV filter, so the file written is
    // rapport.csv.
    choose = [&chosen](const QString&) {
        return HistoryPrompts::FileChoice{QString::fromStdString(chosen.string()), "CSV UTF-8 (*.csv)"};
    };
    auto dialog = open();
    MessageBoxes boxes;
    // Export all asks the scripted chooser, writes the file, then shows a success box that `boxes`
    // records.
    dialog->export_all_button->click();

    const fs::path written = chosen.string() + ".csv";
    ASSERT_TRUE(fs::exists(written));
    // The file gets 0600 and the directory the export created gets 0700.
    EXPECT_EQ(mode_of(written), 0600u);
    EXPECT_EQ(mode_of(written.parent_path()), 0700u);
    process::Options options;
    // Python's csv module, with ; as delimiter, reads the file back and prints the records as
    // JSON, so an independent reader checks the quoting and the embedded newlines.
    options.argv = {PARLOMO_PYTHON, "-c",
                    "import csv, json, sys\n"
                    "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                    "    print(json.dumps(list(csv.reader(f, delimiter=';'))))\n",
                    written.string()};
    options.out = process::Stdio::Pipe;
    const auto read_back = process::run(options);
    ASSERT_EQ(read_back.status, 0);
    const Json records = Json::parse(read_back.out);
    // The header and one record per stored row.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0], Json({"date", "language", "duration_ms", "audio", "text"}));
    // Newest first; a text that a spreadsheet would run as a formula gets a leading quote.
    EXPECT_EQ(records[1], Json({"2023-11-15 00:16:20", "fr-FR", "0", "", "'=SOMME(A1:A2)"}));
    // Durations come back as text, since CSV has no types; the date is local time to the second.
    EXPECT_EQ(records[2], Json({"2023-11-15 00:15:20", "en-US", "1", "", "a,b;c\n\nd  "}));
    EXPECT_EQ(records[3], Json({"2023-11-15 00:14:20", "fr-FR", "800", "", "Il a dit « oui », puis \"non\"; voilà"}));
    // Only the oldest row has audio; the others export an empty audio field.
    EXPECT_EQ(records[4], Json({"2023-11-15 00:13:20", "fr-FR", "4200", wav.string(), "Première ligne\nseconde ligne"}));

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes.seen[0].title, en_qt("history.export.dialog-title"));
    // The success message carries the number of records, 4, and the path actually written, with
    // its suffix.
    EXPECT_EQ(boxes.seen[0].text, en_qt("history.export.success", 4, written.string()));
    EXPECT_EQ(boxes.seen[0].parent, dialog.get());
}

TEST_F(HistoryWindow, a_text_export_holds_exactly_the_records_of_the_rows_newest_first) {
    const fs::path wav = files.wav(3);
    // The first audio path has spaces around it and comes out trimmed. The second row's audio is
    // only spaces, and no Audio line is written for it.
    files.add({{BASE_MS, "Première ligne\nseconde ligne", "fr-FR", "  " + wav.string() + " "},
               {BASE_MS + 61'999, "Deux \"mots\"", "en-US", "   "}});
    const fs::path chosen = files.dir / "notes";
    choose = [&chosen](const QString&) {
        return HistoryPrompts::FileChoice{QString::fromStdString(chosen.string()), "Text (*.txt)"};
    };
    auto dialog = open();
    MessageBoxes boxes;
    dialog->export_all_button->click();

    // Per record: local time to the second, a Language line, an Audio line only when there is a
    // path, the text as stored with its own \n, then a blank line, the rule and a blank line,
    // every added line ending in CRLF. BASE_MS + 61 999 ms is 81.999 s past the start of the base
    // minute (BASE_MS lies 20 s into it), shown as 00:14:21: seconds are cut, not rounded.
    const std::string expected = "2023-11-15 00:14:21\r\n"
                                 "Language: en-US\r\n"
                                 "Deux \"mots\"\r\n"
                                 "\r\n" + separator_line() + "\r\n"
                                 "\r\n"
                                 "2023-11-15 00:13:20\r\n"
                                 "Language: fr-FR\r\n"
                                 "Audio: " + wav.string() + "\r\n"
                                 "Première ligne\nseconde ligne\r\n"
                                 "\r\n" + separator_line() + "\r\n"
                                 "\r\n";
    // Written as notes.txt: the text filter's suffix is added to the typed name.
    EXPECT_EQ(read_file(chosen.string() + ".txt"), expected);
    EXPECT_EQ(mode_of(chosen.string() + ".txt"), 0600u);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, en_qt("history.export.success", 2, chosen.string() + ".txt"));
}

TEST_F(HistoryWindow, export_filtered_writes_every_match_beyond_the_five_hundred_listed) {
    // 800 matching rows, more than the 500 the list shows, and one row that the search leaves out.
    files.add(files.numbered(800, BASE_MS, [](int i) { return "dictée " + std::to_string(i); }, false));
    files.add({{BASE_MS - MINUTE_MS, "autre chose"}});
    // Today's local date in the YYYYMMDD form of the proposed name; the 16-byte buffer holds its 8
    // digits and the terminator.
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d", &local);

    // The user keeps the proposed name, in a directory of their own, and picks CSV.
    choose = [this](const QString& start) {
        // Keeps the proposed file name but puts it in the scratch directory. The name still ends
        // in .txt, and the CSV filter turns that into .csv.
        return HistoryPrompts::FileChoice{
            QString::fromStdString((files.dir / QFileInfo(start).fileName().toStdString()).string()),
            "CSV UTF-8 (*.csv)"};
    };
    auto dialog = open();
    // The search keeps the 800 "dictée" rows, 500 of them listed.
    dialog->search->setText("dictée");
    ASSERT_EQ(dialog->list->count(), 500);
    MessageBoxes boxes;
    dialog->export_filtered_button->click();

    ASSERT_EQ(choosers.size(), 1u);
    EXPECT_EQ(choosers[0].parent, dialog.get());
    EXPECT_EQ(choosers[0].caption, en_qt("history.export.dialog-title"));
    // Both filters in one string, joined by ;; as Qt's file dialogs take them, text first.
    EXPECT_EQ(choosers[0].filters, "Text (*.txt);;CSV UTF-8 (*.csv)");
    const std::string proposed = "Parlomo-history-" + std::string(stamp) + "-filtered";
    // The chooser starts in HOME with the proposed name and the text suffix.
    EXPECT_EQ(choosers[0].start.toStdString(), (HOME / (proposed + ".txt")).string());

    const fs::path written = files.dir / (proposed + ".csv");
    const std::string content = read_file(written);
    size_t lines = 0;
    // Counts CRLF endings. The "dictée" texts hold no newline, so 801 means the header and one
    // line per matching row.
    for (size_t at = content.find("\r\n"); at != std::string::npos; at = content.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, 801u) << "the header and 800 dictations";
    EXPECT_EQ(content.find("autre chose"), std::string::npos);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, en_qt("history.export.success", 800, written.string()));
}

TEST_F(HistoryWindow, an_export_with_nothing_to_write_says_so_without_a_file_chooser) {
    files.add({{BASE_MS, "bientôt effacée"}});
    auto dialog = open();
    history::HistoryStore(files.database.string()).delete_all();  // another process, after the last reload
    MessageBoxes boxes;
    // The button is still enabled from the last reload; the export looks at the database itself,
    // finds nothing and says so.
    dialog->export_all_button->click();
    dialog->search->setText("rien");
    // Called directly because a search with no match disables the filtered export button; it shows
    // the same box and opens no chooser.
    dialog->_export_filtered();

    EXPECT_TRUE(choosers.empty());
    ASSERT_EQ(boxes.seen.size(), 2u);
    for (const auto& box : boxes.seen) {
        EXPECT_EQ(box.icon, QMessageBox::Information);
        EXPECT_EQ(box.title, en_qt("history.export.dialog-title"));
        EXPECT_EQ(box.text, en_qt("history.export.none"));
    }
}

TEST_F(HistoryWindow, cancelling_the_file_chooser_writes_and_shows_nothing) {
    files.add({{BASE_MS, "texte"}});
    auto dialog = open();
    MessageBoxes boxes;
    // `choose` is unset, so the scripted chooser returns an empty choice, which counts as
    // cancelled.
    dialog->export_all_button->click();
    EXPECT_EQ(choosers.size(), 1u);
    EXPECT_TRUE(boxes.seen.empty());
    // The scratch directory still holds only its data directory: nothing was written.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(files.dir.path())) entries.push_back(entry.path());
    EXPECT_EQ(entries, std::vector<fs::path>{files.data});
}

TEST_F(HistoryWindow, an_export_that_cannot_be_written_shows_the_export_error_and_no_success) {
    files.add({{BASE_MS, "texte"}});
    // A plain file where the export needs a directory, so creating plain/sub fails with "Not a
    // directory".
    const fs::path plain = files.dir / "plain";
    write_file(plain, "not a directory");
    choose = [&plain](const QString&) {
        return HistoryPrompts::FileChoice{QString::fromStdString((plain / "sub" / "export.txt").string()), "Text (*.txt)"};
    };
    auto dialog = open();
    MessageBoxes boxes;
    dialog->export_all_button->click();

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen[0].title, en_qt("error.title"));
    EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
    const std::string text = boxes.seen[0].text.toStdString();
    // The catalogue text with an empty argument is a prefix of the box's text, so the system's
    // reason comes at its end.
    EXPECT_EQ(text.rfind(en_qt("history.error.export", "").toStdString(), 0), 0u) << text;
    EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
    // The plain file in the way is left untouched.
    EXPECT_EQ(read_file(plain), "not a directory");
}

TEST_F(HistoryWindow, an_export_asks_before_replacing_the_file_it_writes_when_the_chooser_did_not) {
    files.add({{BASE_MS, "nouvelle dictée"}});
    // The chooser asked about the name it returned; the suffix that the export adds or changes
    // names another file, about which it asked nothing.
    const struct Row {
        const char* chosen;
        const char* filter;
        const char* written;
        bool exists;
        bool asked;
    } rows[] = {
        {"notes", "Text (*.txt)", "notes.txt", true, true},
        {"report.txt", "CSV UTF-8 (*.csv)", "report.csv", true, true},
        {"memo", "CSV UTF-8 (*.csv)", "memo.csv", true, true},
        {"fresh", "Text (*.txt)", "fresh.txt", false, false},
        {"same.txt", "Text (*.txt)", "same.txt", true, false},  // the chooser's own question
    };
    // Each case runs twice, answering No and then Yes, in a fresh exports directory with a fresh
    // dialog.
    for (const auto& row : rows) {
        for (bool yes : {false, true}) {
            SCOPED_TRACE(std::string(row.chosen) + (yes ? " yes" : " no"));
            const fs::path exports = files.dir / "exports";
            fs::remove_all(exports);
            fs::create_directories(exports);
            const fs::path written = exports / row.written;
            // The file the export will write exists beforehand only when the row says so.
            if (row.exists) write_file(written, "ancien contenu\n");
            choose = [&](const QString&) {
                return HistoryPrompts::FileChoice{QString::fromStdString((exports / row.chosen).string()), row.filter};
            };
            questions.clear();
            answer = yes;
            auto dialog = open();
            MessageBoxes boxes;
            dialog->export_all_button->click();

            if (row.asked) {
                ASSERT_EQ(questions.size(), 1u);
                EXPECT_EQ(questions[0].parent, dialog.get());
                EXPECT_EQ(questions[0].title, en_qt("history.export.dialog-title"));
                // The question names the file actually written, with its suffix, in the words of
                // replace_question.
                EXPECT_EQ(questions[0].message, gui::replace_question(row.written));
                EXPECT_EQ(questions[0].message.toStdString(),
                          std::string(row.written) + " already exists.\nDo you want to replace it?");
            } else {
                EXPECT_TRUE(questions.empty());
            }
            // Without a question the export writes; with one, only Yes writes.
            const bool replaced = !row.asked || yes;
            if (replaced) {
                EXPECT_NE(read_file(written).find("nouvelle dictée"), std::string::npos);
                ASSERT_EQ(boxes.seen.size(), 1u);
                EXPECT_EQ(boxes.seen[0].text, en_qt("history.export.success", 1, written.string()));
            } else {
                EXPECT_EQ(read_file(written), "ancien contenu\n") << "No keeps the file";
                EXPECT_TRUE(boxes.seen.empty()) << "and shows nothing more";
            }
            // When the export changes the name, nothing exists afterwards under the name as typed.
            EXPECT_FALSE(fs::exists(exports / row.chosen) && std::string(row.chosen) != row.written)
                << "nothing is written under the name as typed";
        }
    }
}

// ---- Qt's own question box and file chooser --------------------------------------------------

// Runs `act` on the first modal widget of type T that opens while it lives.
template <typename T>
class WhenModal {
public:
    // Polls every 5 ms for the active modal widget. A modal dialog's exec runs its own event loop,
    // in which this timer still fires, so act runs while the widget is open.
    explicit WhenModal(std::function<void(T*)> act) : _act(std::move(act)) {
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            if (auto* widget = dynamic_cast<T*>(QApplication::activeModalWidget())) {
                // Stopped before acting, because act may open another modal widget, whose loop
                // would otherwise fire this timer again.
                _timer.stop();
                ++fired;
                _act(widget);
            }
        });
        _timer.start(5);
    }
    // How many times act ran: 0 or 1, since the timer stops at the first match.
    int fired = 0;

private:
    std::function<void(T*)> _act;
    QTimer _timer;
};

TEST(StandardHistoryPrompts, the_question_has_yes_and_no_with_no_the_default) {
    offscreen_application();
    // The real prompts, with Qt's message box; WhenModal answers it once it shows.
    const auto prompts = gui::standard_history_prompts();
    QWidget parent;
    struct Row {
        const char* how;
        std::function<void(QMessageBox*)> answer;
        bool yes;
    } const rows[] = {
        {"Yes", [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); }, true},
        {"No", [](QMessageBox* box) { box->button(QMessageBox::No)->click(); }, false},
        {"Escape", [](QMessageBox* box) { box->reject(); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.how);
        QMessageBox::StandardButtons buttons;
        QAbstractButton* default_button = nullptr;
        QWidget* box_parent = nullptr;
        QString title;
        // The box's state is read inside the callback while the box is open; the callback also
        // checks that No is the default.
        WhenModal<QMessageBox> watch([&](QMessageBox* box) {
            buttons = box->standardButtons();
            default_button = box->defaultButton();
            box_parent = box->parentWidget();
            title = box->windowTitle();
            EXPECT_EQ(default_button, box->button(QMessageBox::No));
            row.answer(box);
        });
        // ask returns true only for Yes; Escape, a reject, counts as No.
        EXPECT_EQ(prompts.ask(&parent, "Titre", "Message ?"), row.yes);
        EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(box_parent, &parent);
        EXPECT_EQ(title, "Titre");
    }
}

TEST(StandardHistoryPrompts, the_file_chooser_starts_at_the_proposed_name_with_the_text_filter_first) {
    offscreen_application();
    TempDir dir("parlomo-chooser");
    const QString start = QString::fromStdString((dir / "Parlomo-history-20240305-full.txt").string());
    const QString chosen = QString::fromStdString((dir / "choisi.csv").string());
    QStringList filters;
    QString selected_at_start;
    QString caption;
    // Picks the CSV filter and then the file, so the accepted choice reports that filter. The
    // chooser must also open in the directory of the proposed name.
    WhenModal<QFileDialog> watch([&](QFileDialog* chooser) {
        filters = chooser->nameFilters();
        selected_at_start = chooser->selectedNameFilter();
        caption = chooser->windowTitle();
        EXPECT_EQ(chooser->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(chooser->directory().absolutePath().toStdString(), dir.path().string());
        chooser->selectNameFilter("CSV UTF-8 (*.csv)");
        chooser->selectFile(chosen);
        static_cast<QDialog*>(chooser)->accept();  // the file dialog's own is protected
    });
    QWidget parent;
    const auto choice = gui::standard_history_prompts().choose_export_file(&parent, "Exporter", start,
                                                                           gui::HISTORY_EXPORT_FILTERS);
    EXPECT_EQ(filters, (QStringList{"Text (*.txt)", "CSV UTF-8 (*.csv)"}));
    // The text filter, the first one, is selected when the chooser opens.
    EXPECT_EQ(selected_at_start, "Text (*.txt)");
    EXPECT_EQ(caption, "Exporter");
    EXPECT_EQ(choice.path, chosen);
    EXPECT_EQ(choice.filter, "CSV UTF-8 (*.csv)");
}

// The file chooser opens wide enough for all its columns, each wide enough for its heading and
// for what it lists: nothing of a file's size, type or date is cut.
TEST(StandardHistoryPrompts, the_file_chooser_shows_its_size_type_and_date_columns_whole) {
    offscreen_application();
    TempDir dir("parlomo-chooser-columns");
    fs::create_directory(dir / "archives");
    // A long file name and a size of almost a megabyte widen the name and size columns.
    write_file(dir / "compte rendu de la réunion.txt", std::string(987654, 'a'));
    write_file(dir / "dictées.csv", "a,b\n");
    // A late date, with two-digit day, month and hour.
    const timespec late[2] = {{1703807999, 0}, {1703807999, 0}};
    for (const char* name : {"archives", "compte rendu de la réunion.txt", "dictées.csv"}) {
        // utimensat sets both access and modification time; the date column shows the latter.
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), late, 0), 0);
    }
    const QString start = QString::fromStdString((dir / "Parlomo-history-20240305-full.txt").string());
    bool checked = false;
    QStringList cut;
    WhenModal<QFileDialog> watch([&](QFileDialog* chooser) {
        auto* view = chooser->findChild<QTreeView*>("treeView");
        ASSERT_NE(view, nullptr);
        QAbstractItemModel* model = view->model();
        // The chooser lists the directory on a thread of its own; the text filter leaves the
        // CSV file out.
        process_events_until([&] { return model->rowCount(view->rootIndex()) == 2; }, 5s);
        QApplication::processEvents();
        QHeaderView* header = view->header();
        const QFontMetrics metrics = view->fontMetrics();
        // Columns 1 to 3 of the chooser's model are size, type and date; the name column is not
        // checked.
        for (int column = 1; column <= 3; ++column) {
            const QString heading = model->headerData(column, Qt::Horizontal).toString();
            if (header->sectionSize(column) < header->sectionSizeHint(column)) cut << "heading " + heading;
            for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
                const QString text = model->index(row, column, view->rootIndex()).data().toString();
                // A text counts as cut when its width plus 8 pixels exceeds its column.
                if (metrics.horizontalAdvance(text) + 8 > header->sectionSize(column)) cut << heading + ": " + text;
            }
        }
        if (header->length() > view->viewport()->width()) cut << "the columns run past the view";
        // True only when the listing was complete; a time-out leaves it false and fails the test.
        checked = model->rowCount(view->rootIndex()) == 2;
        // Rejecting closes the chooser, so choose_export_file returns and the test goes on.
        chooser->reject();
    });
    QWidget parent;
    gui::standard_history_prompts().choose_export_file(&parent, "Exporter", start, gui::HISTORY_EXPORT_FILTERS);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(" | ").toStdString();
}

// ---- Opening from the main window --------------------------------------------------------------

class HistoryFromWindow : public ::testing::Test {
protected:
    // English settings, so the texts come from the English catalogue; the service starts so the
    // window's status requests get answers.
    void SetUp() override {
        profile.write_settings(R"({"ui_language": "en"})");
        profile.start_service();
    }
    // The database the window's history opens, in the profile's data directory.
    fs::path database() const { return profile.data / "history.sqlite3"; }
    GuiProfile profile;
};

TEST_F(HistoryFromWindow, the_history_button_and_the_tray_entry_open_it_modally_with_the_tools_of_the_version) {
    // One stored dictation, so each dialog that opens lists one row.
    history::HistoryStore(database().string()).add("déjà dictée", "fr-FR", 1000);
    // Only version 1.5.119 gets the tools; an empty version and 1.5.58 get none.
    struct Row {
        std::string app_version;
        bool tray;
        bool tools;
    } const rows[] = {
        {"1.5.119", false, true}, {"1.5.119", true, true}, {"", false, false}, {"1.5.58", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.app_version + (row.tray ? " from the tray" : " from the button"));
        auto context = profile.context();
        context.app_version = row.app_version;
        gui::ParlomoWindow window(context);
        window.show();
        // The dialog runs modally, so these checks run inside its loop, and reject closes it to
        // let the click return.
        WhenModal<QDialog> watch([&](QDialog* modal) {
            auto* dialog = dynamic_cast<HistoryDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->parentWidget(), &window);
            // The dialog works on the window's own store and translator, compared by address.
            EXPECT_EQ(&dialog->store, window.history_store.get());
            EXPECT_EQ(&dialog->translator, window.translator.get());
            EXPECT_EQ(dialog->search != nullptr, row.tools);
            EXPECT_EQ(dialog->export_all_button != nullptr, row.tools);
            EXPECT_EQ(dialog->windowTitle(), en_qt("history.window.title"));
            EXPECT_EQ(dialog->rows.size(), 1u);
            EXPECT_TRUE(dialog->isVisible());
            dialog->reject();
        });
        if (row.tray) {
            window.tray_history->trigger();
        } else {
            window.history_button->click();
        }
        EXPECT_EQ(watch.fired, 1);
        // Once closed, no HistoryDialog is left among the window's children.
        EXPECT_TRUE(window.findChildren<HistoryDialog*>().isEmpty()) << "each opening builds a new window";
    }
}

TEST_F(HistoryFromWindow, a_history_that_cannot_be_read_opens_no_window_and_the_main_window_carries_on) {
    history::HistoryStore(database().string()).add("déjà dictée", "fr-FR", 1000);
    struct Row {
        const char* what;
        std::function<std::unique_ptr<DatabaseHolder>()> spoil;
        std::function<void()> mend;
        std::string error;
    };
    const fs::path moved = profile.dir / "moved.sqlite3";
    // Two ways the history cannot be read: a link the store refuses, and a database another
    // process holds exclusively. Each row returns what to keep alive during the attempt and how to
    // put things back afterwards.
    const Row rows[] = {
        {"a symbolic link in place of the database",
         [&] {
             fs::rename(database(), moved);
             fs::create_symlink(moved, database());
             return nullptr;
         },
         [&] {
             fs::remove(database());
             fs::rename(moved, database());
         },
         "Fichier privé Parlomo invalide : " + database().string()},
        {"a database another process holds exclusively",
         [&] { return std::make_unique<DatabaseHolder>(database(), "exclusive"); }, [] {}, "database is locked"},
    };
    // One window serves both rows, to show it carries on after each failure.
    auto window = profile.window();
    window->show();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto holder = row.spoil();
        MessageBoxes boxes;
        // Any history dialog that opens is closed at once; fired stays 0 unless one opens.
        WhenModal<HistoryDialog> watch([](HistoryDialog* dialog) { dialog->reject(); });
        StderrCapture errors;
        window->history_button->click();
        const std::string said = errors.text();

        EXPECT_EQ(watch.fired, 0);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.seen[0].title, en_qt("error.title"));
        // The box text is the history window's title, a blank line, then the error.
        EXPECT_EQ(boxes.seen[0].text.toStdString(), en_qt("history.window.title").toStdString() + "\n\n" + row.error);
        EXPECT_EQ(boxes.seen[0].parent, window.get());
        // The same error goes to standard error together with the window action's name.
        EXPECT_NE(said.find("window action failed: history: " + row.error), std::string::npos) << said;

        // The window goes on: its poll runs, and the history opens once it can be read.
        const int polls = profile.count("status");
        EXPECT_TRUE(process_events_until([&] { return profile.count("status") > polls; }));
        // Drops the holder before the file is put back; then the same click opens the dialog and
        // fired becomes 1.
        holder.reset();
        row.mend();
        window->history_button->click();
        EXPECT_EQ(watch.fired, 1);
    }
}

// Qt's own texts in the history window speak the interface language chosen in the settings,
// whatever the locale: the buttons of the delete question and the export's file chooser come
// from Qt's German catalogue in a German window.
TEST(HistoryInTheInterfaceLanguage, the_german_delete_question_and_file_chooser_show_qts_german_texts) {
    offscreen_application();
    // Loaded apart from the application, to learn what Qt's German texts read on this machine.
    const auto german = system_qt_catalogue("qtbase_de");
    if (!german) {
        GTEST_SKIP() << "Qt's German catalogue (qtbase_de.qm in Qt's translations directory, from Debian's "
                        "qt6-translations-l10n) is not installed";
    }
    auto de = [&german](const char* context, const char* text) {
        return german->translate(context, text).toStdString();
    };
    // The catalogue must translate Yes; otherwise the comparisons below would only compare English
    // with English.
    ASSERT_EQ(de("QPlatformTheme", "&Yes"), "&Ja") << "the catalogue that the window should load";
    GuiProfile profile;
    profile.write_settings(R"({"ui_language": "de"})");
    profile.start_service();
    history::HistoryStore((profile.data / "history.sqlite3").string()).add("Ein Diktat.", "de-DE", 1000);
    GuiContext context = profile.context();
    // Points the window at catalogues built under the profile directory.
    context.repository_root = build_tree_catalogues(profile.dir);
    gui::ParlomoWindow window(context);
    window.show();

    QString yes, no, look_in, file_name, file_type, save, cancel, modified;
    // Everything runs inside the history dialog's modal loop; each nested WhenModal catches the
    // next box that the dialog opens.
    WhenModal<HistoryDialog> history([&](HistoryDialog* dialog) {
        dialog->list->setCurrentRow(0);
        WhenModal<QMessageBox> question([&](QMessageBox* box) {
            yes = box->button(QMessageBox::Yes)->text();
            no = box->button(QMessageBox::No)->text();
            // No, so the row stays, as checked after the dialog closes.
            box->button(QMessageBox::No)->click();
        });
        dialog->delete_button->click();
        EXPECT_EQ(question.fired, 1);
        // Reads the chooser's labels, its button texts by role and the date column's heading, then
        // rejects it.
        WhenModal<QFileDialog> chooser([&](QFileDialog* files) {
            auto label = [files](const char* name) {
                auto* found = files->findChild<QLabel*>(name);
                return found ? found->text() : QString();
            };
            look_in = label("lookInLabel");
            file_name = label("fileNameLabel");
            file_type = label("fileTypeLabel");
            if (auto* box = files->findChild<QDialogButtonBox*>("buttonBox")) {
                for (QAbstractButton* button : box->buttons()) {
                    (box->buttonRole(button) == QDialogButtonBox::AcceptRole ? save : cancel) = button->text();
                }
            }
            if (auto* view = files->findChild<QTreeView*>("treeView")) {
                // Column 3 of the tree view's model is the date column.
                modified = view->model()->headerData(3, Qt::Horizontal).toString();
            }
            files->reject();
        });
        dialog->export_all_button->click();
        EXPECT_EQ(chooser.fired, 1);
        dialog->reject();
    });
    window.history_button->click();
    ASSERT_EQ(history.fired, 1);
    // The delete question was answered No, so the row is still there.
    EXPECT_EQ(history::HistoryStore((profile.data / "history.sqlite3").string()).count(), 1) << "No keeps it";

    // Each text must equal the German catalogue's translation under Qt's own context for it.
    EXPECT_EQ(yes.toStdString(), de("QPlatformTheme", "&Yes"));
    EXPECT_EQ(no.toStdString(), de("QPlatformTheme", "&No"));
    EXPECT_EQ(look_in.toStdString(), de("QFileDialog", "Look in:"));
    EXPECT_EQ(file_name.toStdString(), de("QFileDialog", "File &name:"));
    EXPECT_EQ(file_type.toStdString(), de("QFileDialog", "Files of type:"));
    EXPECT_EQ(save.toStdString(), de("QFileDialog", "&Save"));
    EXPECT_EQ(cancel.toStdString(), de("QPlatformTheme", "Cancel"));
    EXPECT_EQ(modified.toStdString(), de("QFileSystemModel", "Date Modified"));
}

}  // namespace
}  // namespace parlomo::testing
