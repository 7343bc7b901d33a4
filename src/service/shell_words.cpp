/*
 * Splits text into words by walking it once with a small state machine, where `word` collects the
 * current word and `in_word` records whether one has started. Blanks end a word. A backslash takes
 * the next character literally. Single quotes copy everything up to the next single quote. Double
 * quotes let a backslash escape only four characters. For example, a"b c"'d' yields the single
 * word "ab cd".
 */
#include "service/shell_words.h"

#include "core/errors.h"

namespace parlomo::service {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::vector<std::string> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // A word exists as soon as anything of it was read, quotes included: '' is an empty word.
    bool in_word = false;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (is_separator(c)) {
            if (in_word) {
                // After the move, `word` is in a valid but unspecified state, so clear() is needed
                // before the next word is built.
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) throw ValueError("Commande invalide : barre oblique inverse finale.");
            // Backslash-newline joins two lines and yields nothing.
            if (text[i + 1] != '\n') {
                word += text[i + 1];
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            // Within single quotes no escape exists: 'a\b' yields a\b, and the quoted span may
            // itself be empty.
            const size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) throw ValueError("Commande invalide : apostrophe non fermée.");
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            // Set before anything is read, so "" still produces an empty word.
            in_word = true;
            ++i;
            bool closed = false;
            while (i < n) {
                const char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // A backslash that is the last character of the text is copied as is, and the loop
                // then ends without a closing quote, so the text is rejected.
                if (d == '\\' && i + 1 < n) {
                    const char e = text[i + 1];
                    // Inside double quotes a backslash escapes only these; elsewhere it stays.
                    if (e == '"' || e == '\\' || e == '$' || e == '`') {
                        word += e;
                        i += 2;
                        continue;
                    }
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
            if (!closed) throw ValueError("Commande invalide : guillemet non fermé.");
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Words that contain blanks cannot be told apart afterwards: {"a b", "c"} and {"a", "b", "c"} both
// give "a b c".
std::string describe_command(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace parlomo::service
