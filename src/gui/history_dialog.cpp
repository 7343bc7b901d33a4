#include "gui/history_dialog.h"

#include <QClipboard>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMimeDatabase>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QTextEdit>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "core/errors.h"
#include "core/file_status.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "gui/parlomo_window.h"

namespace parlomo::gui {
namespace {

// The list line's date, and the date that the deletion question names.
constexpr const char* LIST_TIME_FORMAT = "%Y-%m-%d %H:%M";

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Where the suffix of the path's file name begins: its last dot, unless that dot is the
// name's first or last character ("memo.", ".profile" have none). npos without a suffix.
size_t suffix_position(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name_start || dot + 1 == path.size()) return std::string::npos;
    return dot;
}

bool has_csv_suffix(const std::string& path, size_t dot) {
    return dot != std::string::npos && unicode::casefold(std::string_view(path).substr(dot)) == ".csv";
}

// Whether an entry of any kind stands at `path`. One that cannot even be looked at counts as
// there: the user is asked rather than a file silently replaced.
bool something_at(const std::string& path) {
    try {
        return file_status(path, false).has_value();
    } catch (const std::exception&) {
        return true;
    }
}

// Qt's own file chooser sizes its columns from the font it has before the style sheet's larger
// one applies, and opens too narrow for them: the size, type and date come out cut. Each of the
// three is given room for its heading and for a wide value (the types of the exports and of a
// folder), and the chooser the width for all of its columns, the name's narrowed when the
// screen is too small. Done as the chooser shows, once its parts have their sizes and before it
// is on screen. A chooser of the desktop's own has no such view and is left alone.
class FileChooserFit : public QObject {
public:
    explicit FileChooserFit(QFileDialog* chooser) : QObject(chooser), _chooser(chooser) { chooser->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _chooser && event->type() == QEvent::Show) {
            _chooser->removeEventFilter(this);
            fit();
        }
        return false;
    }

private:
    void fit() {
        auto* view = _chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!view || view->header()->count() < 4) return;
        const QFontMetrics metrics = view->fontMetrics();
        // The cell's margins and a little air.
        const int padding = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) + 16;
        const QMimeDatabase types;
        const QDateTime late(QDate(2000, 12, 28), QTime(23, 59, 59));
        const QStringList samples[] = {
            {QLocale::system().formattedDataSize(1023LL * 1024 * 1024 + 1023 * 1024)},
            {types.mimeTypeForName(QStringLiteral("text/plain")).comment(),
             types.mimeTypeForName(QStringLiteral("text/csv")).comment(),
             types.mimeTypeForName(QStringLiteral("inode/directory")).comment()},
            {QLocale::system().toString(late, QLocale::ShortFormat)},
        };
        QHeaderView* header = view->header();
        for (int column = 1; column <= 3; ++column) {
            int width = std::max(header->sectionSize(column), header->sectionSizeHint(column));
            for (const QString& sample : samples[column - 1]) {
                width = std::max(width, metrics.horizontalAdvance(sample) + padding);
            }
            header->resizeSection(column, width);
        }
        // The view keeps room for its scroll bar, which shows once the listing is long.
        const int shown = view->width() - 2 * view->frameWidth() - view->verticalScrollBar()->sizeHint().width();
        const int missing = header->length() - shown;
        if (missing <= 0) return;
        int room = std::numeric_limits<int>::max();
        if (const QScreen* screen = _chooser->screen()) room = screen->availableGeometry().width();
        const int width = std::max(std::min(_chooser->width() + missing, room), _chooser->width());
        // What the screen cannot give comes off the name, down to a short name's width.
        if (const int short_of = _chooser->width() + missing - width; short_of > 0) {
            header->resizeSection(0, std::max(header->sectionSize(0) - short_of, metrics.horizontalAdvance(QString(12, 'w'))));
        }
        _chooser->resize(width, _chooser->height());
    }

    QFileDialog* _chooser;
};

}  // namespace

QString replace_question(const QString& file_name) {
    // The file chooser's own question, in the chooser's own words.
    return QCoreApplication::translate("QFileDialog", "%1 already exists.\nDo you want to replace it?").arg(file_name);
}

HistoryPrompts standard_history_prompts() {
    HistoryPrompts prompts;
    prompts.ask = [](QWidget* parent, const QString& title, const QString& message) {
        return QMessageBox::question(parent, title, message, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    prompts.choose_export_file = [](QWidget* parent, const QString& caption, const QString& start,
                                    const QString& filters) {
        HistoryPrompts::FileChoice choice;
        // What QFileDialog::getSaveFileName does, with room for the chooser's columns.
        QFileDialog chooser(parent, caption, start, filters);
        chooser.setAcceptMode(QFileDialog::AcceptSave);
        new FileChooserFit(&chooser);
        if (chooser.exec() == QDialog::Accepted) {
            choice.path = chooser.selectedFiles().value(0);
            choice.filter = chooser.selectedNameFilter();
        }
        return choice;
    };
    return prompts;
}

QString history_list_line(const history::HistoryRow& row) {
    std::string flat = row.text;
    for (char& c : flat) {
        if (c == '\n') c = ' ';
    }
    const std::string summary = unicode::cut(unicode::trim(flat), HISTORY_SUMMARY_LENGTH);
    return QString::fromStdString(history::local_time_text(row.created_at_ms, LIST_TIME_FORMAT) +
                                  HISTORY_LIST_SEPARATOR + summary);
}

ExportTarget settle_export_target(const std::string& chosen, bool csv_filter) {
    std::string path = chosen;
    size_t dot = suffix_position(path);
    if (csv_filter && !has_csv_suffix(path, dot)) {
        path = (dot == std::string::npos ? path : path.substr(0, dot)) + ".csv";
        dot = suffix_position(path);
    }
    const bool csv = csv_filter || has_csv_suffix(path, dot);
    if (dot == std::string::npos) path += csv ? ".csv" : ".txt";
    return {path, csv};
}

HistoryDialog::HistoryDialog(QWidget* parent, const Translator& translator_, const history::HistoryStore& store_,
                             bool optional_tools, HistoryPrompts prompts_)
    : QDialog(parent), translator(translator_), store(store_), prompts(std::move(prompts_)) {
    setMinimumSize(HISTORY_DIALOG_MIN_WIDTH, HISTORY_DIALOG_MIN_HEIGHT);
    auto* root = new QVBoxLayout(this);

    auto* title = new QLabel(_text("history.list.title"));
    title->setObjectName("heading");
    root->addWidget(title);
    count = new QLabel;
    count->setObjectName("muted");
    root->addWidget(count);

    if (optional_tools) {
        auto* search_row = new QHBoxLayout;
        search_row->addWidget(new QLabel(_text("history.filter.search-label")));
        search = new QLineEdit;
        search->setPlaceholderText(_text("history.search.accessible"));
        search->setAccessibleName(_text("history.search.accessible"));
        search_row->addWidget(search, 1);
        root->addLayout(search_row);
        QObject::connect(search, &QLineEdit::textChanged, this, [this] { guarded("history search", [this] { reload(); }); });
    }

    auto* body = new QHBoxLayout;
    list = new QListWidget;
    list->setAccessibleName(_text("history.list.title"));
    preview = new QTextEdit;
    preview->setReadOnly(true);
    preview->setAccessibleName(_text("history.detail.select-prompt"));
    body->addWidget(list, 2);
    body->addWidget(preview, 3);
    root->addLayout(body, 1);
    QObject::connect(list, &QListWidget::currentRowChanged, this,
                     [this](int index) { guarded("history selection", [this, index] { _select(index); }); });

    auto* buttons = new QHBoxLayout;
    auto button = [this, buttons](std::string_view key, const char* what, void (HistoryDialog::*handler)()) {
        auto* made = new QPushButton(_text(key));
        buttons->addWidget(made);
        QObject::connect(made, &QPushButton::clicked, this,
                         [this, what, handler] { guarded(what, [this, handler] { (this->*handler)(); }); });
        return made;
    };
    copy_button = button("history.action.copy", "history copy", &HistoryDialog::_copy);
    delete_button = button("history.action.delete", "history delete", &HistoryDialog::_delete);
    delete_all_button = button("history.action.delete-all", "history delete all", &HistoryDialog::_delete_all);
    if (optional_tools) {
        export_filtered_button =
            button("history.action.export-filtered", "history export", &HistoryDialog::_export_filtered);
        export_all_button = button("history.action.export-all", "history export", &HistoryDialog::_export_all);
    }
    buttons->addStretch();
    auto* close = new QPushButton(_text("common.close"));
    buttons->addWidget(close);
    QObject::connect(close, &QPushButton::clicked, this, &QDialog::accept);
    root->addLayout(buttons);

    setWindowTitle(_text("history.window.title"));
    // Wider than its usual minimum where a language's button texts need it: a button never
    // shows half its text. (An explicit minimum size would otherwise win over the layout's.)
    setMinimumWidth(std::max(HISTORY_DIALOG_MIN_WIDTH, root->minimumSize().width()));
    reload();
}

void HistoryDialog::reload() {
    std::optional<std::string> needle;
    if (search) needle = search->text().toStdString();
    rows = store.recent(history::RECENT_LIMIT, needle ? std::optional<std::string_view>(*needle) : std::nullopt);
    list->clear();
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(rows.size()));
    for (const auto& row : rows) lines.append(history_list_line(row));
    list->addItems(lines);

    const size_t n = rows.size();
    if (n == 0) {
        count->setText(_text("history.count.none"));
    } else if (n == 1) {
        count->setText(_text("history.count.one"));
    } else {
        count->setText(_text("history.count.many", n));
    }
    preview->setPlainText(_text("history.detail.select-prompt"));
    _update_actions();
}

void HistoryDialog::_select(int index) {
    if (_valid(index)) {
        preview->setPlainText(QString::fromStdString(rows[static_cast<size_t>(index)].text));
    } else {
        preview->setPlainText(_text("history.detail.select-prompt"));
    }
    _update_actions();
}

void HistoryDialog::_update_actions() {
    const bool selected = _valid(list->currentRow());
    // The whole database, whatever the search: deleting or exporting everything concerns
    // rows that the listing may not show.
    const bool has_any = store.count() > 0;
    copy_button->setEnabled(selected);
    delete_button->setEnabled(selected);
    delete_all_button->setEnabled(has_any);
    if (export_filtered_button) export_filtered_button->setEnabled(!rows.empty());
    if (export_all_button) export_all_button->setEnabled(has_any);
}

void HistoryDialog::_copy() {
    const int index = list->currentRow();
    if (!_valid(index)) return;
    QGuiApplication::clipboard()->setText(QString::fromStdString(rows[static_cast<size_t>(index)].text),
                                          QClipboard::Clipboard);
}

void HistoryDialog::_delete() {
    const int index = list->currentRow();
    if (!_valid(index)) return;
    // A copy: the reload below replaces the listing.
    const history::HistoryRow row = rows[static_cast<size_t>(index)];
    const std::string when = history::local_time_text(row.created_at_ms, LIST_TIME_FORMAT);
    if (!prompts.ask(this, _text("history.delete.title"), _text("history.delete.message", when))) return;
    try {
        store.delete_(row.id);
        reload();
    } catch (const std::exception& error) {
        _show_history_error("history.error.delete", error);
    }
}

void HistoryDialog::_delete_all() {
    const std::int64_t n = store.count();
    if (n <= 0) return;
    const QString message =
        n == 1 ? _text("history.delete-all.message-one", n) : _text("history.delete-all.message-many", n);
    if (!prompts.ask(this, _text("history.delete-all.title"), message)) return;
    try {
        store.delete_all();
        reload();
    } catch (const std::exception& error) {
        _show_history_error("history.error.delete", error);
    }
}

void HistoryDialog::_export_filtered() {
    std::optional<std::string> needle;
    if (search) needle = search->text().toStdString();
    _export(store.query(needle ? std::optional<std::string_view>(*needle) : std::nullopt),
            _text("history.export.suffix-filtered"));
}

void HistoryDialog::_export_all() { _export(store.query(), _text("history.export.suffix-all")); }

void HistoryDialog::_export(const std::vector<history::HistoryRow>& export_rows, const QString& suffix) {
    if (export_rows.empty()) {
        _inform(_text("history.export.none"));
        return;
    }
    const std::string stamp = history::local_time_text(now_ms(), "%Y%m%d");
    const std::string proposed = translator.text("history.export.file-name", stamp, suffix.toStdString()) + ".txt";
    const QString start = QFile::decodeName(QByteArray::fromStdString((HOME / proposed).string()));
    const auto choice =
        prompts.choose_export_file(this, _text("history.export.dialog-title"), start, HISTORY_EXPORT_FILTERS);
    if (choice.path.isEmpty()) return;

    const std::string chosen = QFile::encodeName(choice.path).toStdString();
    const ExportTarget target =
        settle_export_target(chosen, choice.filter.contains(QStringLiteral("CSV"), Qt::CaseSensitive));
    // The chooser asked before replacing the name it was given; a suffix added or changed since
    // names another file, which is never replaced without the same question.
    if (target.path != chosen && something_at(target.path)) {
        const QString name = QFileInfo(QFile::decodeName(QByteArray::fromStdString(target.path))).fileName();
        if (!prompts.ask(this, _text("history.export.dialog-title"), replace_question(name))) return;
    }
    try {
        const std::string content =
            target.csv ? history::build_csv_export(export_rows, translator.text("history.export.csv-header"))
                       : history::build_text_export(export_rows, translator.text("history.export.language"),
                                                    translator.text("history.export.audio"));
        history::write_export_atomic(target.path, content);
        _inform(_text("history.export.success", export_rows.size(),
                      QFile::decodeName(QByteArray::fromStdString(target.path)).toStdString()));
    } catch (const std::exception& error) {
        _show_history_error("history.error.export", error);
    }
}

void HistoryDialog::_show_history_error(std::string_view key, const std::exception& error) {
    // Plain text: the error quotes paths and texts that are not markup.
    QMessageBox box(QMessageBox::Warning, _text("error.title"), _text(key, error_text(error)), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void HistoryDialog::_inform(const QString& message) {
    QMessageBox box(QMessageBox::Information, _text("history.export.dialog-title"), message, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace parlomo::gui
