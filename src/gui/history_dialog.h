// The history window: the newest dictations of the history database, a search (with the
// optional tools), a preview of the selected dictation, and copying, deleting and exporting.
//
// It lives with the desktop code rather than with the store: the store is linked into the
// service as well, and only the window's module may load Qt.
//
// The window holds no rows of its own beyond the listing it shows: it reads the store again at
// construction, at every change of the search text and after every deletion, so dictations
// that the service adds meanwhile appear at the next of these. Every store call blocks the GUI
// thread, for at most the store's busy time-out when the service holds the database.
#pragma once

#include <QDialog>
#include <QString>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/translator.h"
#include "history/linux_history.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTextEdit;

namespace parlomo::gui {

inline constexpr int HISTORY_DIALOG_MIN_WIDTH = 760;
inline constexpr int HISTORY_DIALOG_MIN_HEIGHT = 470;
// Characters of a dictation's text shown on its list line.
inline constexpr int HISTORY_SUMMARY_LENGTH = 80;
inline constexpr const char* HISTORY_LIST_SEPARATOR = "  \u00b7  ";
// The text filter first: it is the one the file chooser preselects.
inline constexpr const char* HISTORY_EXPORT_FILTERS = "Text (*.txt);;CSV UTF-8 (*.csv)";

// What the window asks the user through dialogs of their own; tests answer in their place.
struct HistoryPrompts {
    struct FileChoice {
        QString path;    // empty when the user cancelled
        QString filter;  // the filter selected when the path was chosen
    };
    // A Yes/No question, No the default; true only for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& message)> ask;
    // The save-file chooser, starting at `start`, with `filters` as a ";;" list.
    std::function<FileChoice(QWidget* parent, const QString& caption, const QString& start, const QString& filters)>
        choose_export_file;
};

// The question before an export replaces an existing file that the file chooser did not ask
// about: the chooser's own "<name> already exists. Do you want to replace it?".
QString replace_question(const QString& file_name);

// Qt's standard question box and save-file dialog.
HistoryPrompts standard_history_prompts();

// The list line of a dictation: its local date and time as "%Y-%m-%d %H:%M", the separator,
// and its text with line feeds made blanks, trimmed and cut to HISTORY_SUMMARY_LENGTH.
QString history_list_line(const history::HistoryRow& row);

// Where an export goes and in which format, from the path the user chose and whether the CSV
// filter was selected: the CSV filter gives the name the suffix ".csv" (any case kept), a
// ".csv" name means CSV whatever the filter, and a name without suffix gets ".csv" or ".txt".
struct ExportTarget {
    std::string path;
    bool csv = false;
};
ExportTarget settle_export_target(const std::string& path, bool csv_filter);

class HistoryDialog : public QDialog {
public:
    // Builds the window and lists the newest dictations. A store error of that first listing
    // leaves the constructor: there is then no window to show.
    HistoryDialog(QWidget* parent, const Translator& translator, const history::HistoryStore& store,
                  bool optional_tools = false, HistoryPrompts prompts = standard_history_prompts());

    const Translator& translator;
    const history::HistoryStore& store;
    HistoryPrompts prompts;
    // The rows listed, newest first: list row i shows rows[i].
    std::vector<history::HistoryRow> rows;

    QLabel* count = nullptr;
    QLineEdit* search = nullptr;  // null without the optional tools
    QListWidget* list = nullptr;
    QTextEdit* preview = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* delete_all_button = nullptr;
    QPushButton* export_filtered_button = nullptr;  // null without the optional tools
    QPushButton* export_all_button = nullptr;       // null without the optional tools

    // Reads the newest 500 matching rows again and refreshes the list, the count line, the
    // preview and the buttons. Sets no current row.
    void reload();
    void _select(int index);
    void _update_actions();
    void _copy();
    void _delete();
    void _delete_all();
    void _export_filtered();
    void _export_all();
    void _export(const std::vector<history::HistoryRow>& rows, const QString& suffix);
    void _show_history_error(std::string_view key, const std::exception& error);

private:
    template <typename... Arguments>
    QString _text(std::string_view key, const Arguments&... arguments) const {
        return QString::fromStdString(translator.text(key, arguments...));
    }
    bool _valid(int index) const { return index >= 0 && static_cast<size_t>(index) < rows.size(); }
    void _inform(const QString& message);
};

}  // namespace parlomo::gui
