// The vocabulary editor: a short list of words and phrases written the way the user wants
// them, one per line, kept in the private file "premium-vocabulary.txt" of the data directory.
#pragma once

#include <QDialog>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/translator.h"

class QTextEdit;

namespace parlomo::gui {

inline constexpr std::string_view PREMIUM_VOCABULARY_FILE_NAME = "premium-vocabulary.txt";
inline constexpr std::string_view DEFAULT_PREMIUM_VOCABULARY = "Parlomo\nChatGPT\nOpenAI\n";
inline constexpr size_t MAX_VOCABULARY_ENTRIES = 80;
inline constexpr size_t MAX_VOCABULARY_CODE_POINTS = 800;

// The file's content for the editor's text: the lines trimmed, blank ones dropped, the first
// 80 kept, joined by line feeds and cut to 800 code points (then trimmed at its end), with a
// final line feed unless nothing remains. Lines break where Unicode says a line breaks.
std::string vocabulary_file_text(std::string_view editor_text);

class VocabularyDialog : public QDialog {
public:
    // Reads the file at once: its text, the default list when it does not exist, nothing when
    // it cannot be read.
    VocabularyDialog(QWidget* parent, const Translator& translator, std::filesystem::path path);

    const Translator& translator;
    std::filesystem::path path;
    QTextEdit* editor = nullptr;

    // Writes the file and closes the dialog; a failed write says why and keeps it open with
    // the user's text.
    void _save();
};

}  // namespace parlomo::gui
