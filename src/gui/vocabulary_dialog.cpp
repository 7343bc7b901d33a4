/*
 * Turns the editor's text into the vocabulary file's content, and hosts the dialog that edits that
 * file. The constructor reads the file once. Save calls _save through guarded, which normalizes
 * the text with vocabulary_file_text, writes it atomically and closes the dialog only when the
 * write succeeds. _show_vocabulary opens the dialog modally on the data directory's file.
 */
#include "gui/vocabulary_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/unicode.h"
#include "gui/parlomo_window.h"

namespace parlomo::gui {
namespace {

// Line feed, carriage return, vertical tab, form feed, the three separators 0x1C to 0x1E, next
// line, line separator and paragraph separator. A tab or a plain blank stays inside an entry and
// is left for the trim.
bool breaks_line(char32_t c) {
    switch (c) {
        case U'\n': case U'\r': case U'\v': case U'\f': case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

QString text_of(const Translator& translator, std::string_view key) {
    return QString::fromStdString(translator.text(key));
}

}  // namespace

std::string vocabulary_file_text(std::string_view editor_text) {
    const std::u32string text = unicode::to_utf32(editor_text);
    std::vector<std::string> entries;
    size_t start = 0;
    // The pass at i == size closes the last line, which has no break after it. Once 80 entries are
    // kept, no later line is read. Example: "a\r\n b \n\nc" gives "a", "b" and "c", so the file is
    // "a\nb\nc\n".
    for (size_t i = 0; i <= text.size() && entries.size() < MAX_VOCABULARY_ENTRIES; ++i) {
        if (i < text.size() && !breaks_line(text[i])) continue;
        std::string entry = unicode::trim(unicode::to_utf8(std::u32string_view(text).substr(start, i - start)));
        if (!entry.empty()) entries.push_back(std::move(entry));
        // CR LF is one break: the empty line between them is dropped like any blank line.
        start = i + 1;
    }
    std::string joined;
    for (const auto& entry : entries) {
        if (!joined.empty()) joined += '\n';
        joined += entry;
    }
    // Counted in code points, so a cut never falls inside a character.
    if (unicode::length(joined) > MAX_VOCABULARY_CODE_POINTS) {
        // A cut can end on a blank, so the end is trimmed again.
        joined = unicode::trim_right(unicode::cut(joined, MAX_VOCABULARY_CODE_POINTS));
    }
    // An empty result stays empty rather than a lone line feed.
    return joined.empty() ? joined : joined + "\n";
}

VocabularyDialog::VocabularyDialog(QWidget* parent, const Translator& translator_, std::filesystem::path path_)
    : QDialog(parent), translator(translator_), path(std::move(path_)) {
    setMinimumSize(650, 470);
    auto* layout = new QVBoxLayout(this);

    auto* heading = new QLabel(text_of(translator, "vocabulary.window.title"));
    heading->setObjectName("heading");
    auto* description = new QLabel(text_of(translator, "vocabulary.description"));
    description->setWordWrap(true);
    description->setObjectName("muted");
    auto* instructions = new QLabel(text_of(translator, "vocabulary.instructions"));
    instructions->setWordWrap(true);
    editor = new QTextEdit;
    auto* limit = new QLabel(text_of(translator, "vocabulary.limit"));
    limit->setObjectName("muted");
    auto* buttons = new QDialogButtonBox;
    layout->addWidget(heading);
    layout->addWidget(description);
    layout->addWidget(instructions);
    // The editor's stretch of 1 gives it all the extra height.
    layout->addWidget(editor, 1);
    layout->addWidget(limit);
    layout->addWidget(buttons);

    std::string content;
    try {
        content = read_private_text(path);
    } catch (const IOError& error) {
        // Any other read failure leaves the editor empty.
        if (error.not_found()) content = DEFAULT_PREMIUM_VOCABULARY;
    } catch (const DecodeError&) {
        // Not UTF-8: nothing is shown that could not be written back as it was.
    }
    editor->setPlainText(QString::fromStdString(content));

    QPushButton* save = buttons->addButton(text_of(translator, "vocabulary.action.save"), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = buttons->addButton(text_of(translator, "common.cancel"), QDialogButtonBox::RejectRole);
    // Only _save closes the dialog with accept, after a successful write. The button box's
    // accepted signal is not connected.
    QObject::connect(save, &QPushButton::clicked, this, [this] { guarded("save vocabulary", [this] { _save(); }); });
    QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setWindowTitle(text_of(translator, "vocabulary.window.title"));
}

void VocabularyDialog::_save() {
    try {
        write_private_text_atomic(path, vocabulary_file_text(editor->toPlainText().toStdString()));
    } catch (const std::exception& error) {
        // The previous file is still whole; the user's text stays in the editor.
        log("vocabulary not saved: " + unicode::without_controls(error_text(error)));
        QMessageBox::warning(this, text_of(translator, "error.title"), QString::fromStdString(error_text(error)));
        return;
    }
    accept();
}

void ParlomoWindow::_show_vocabulary() {
    // The dialog lives on the stack and runs its own loop in exec. It ends before this method
    // returns, so the translator it refers to outlives it.
    VocabularyDialog dialog(this, *translator, data_root / PREMIUM_VOCABULARY_FILE_NAME);
    dialog.exec();
}

}  // namespace parlomo::gui
