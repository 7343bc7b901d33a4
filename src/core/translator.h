// Interface texts by catalogue key. French and English are built in; every other interface
// language comes from a pair of catalogue files installed beside the program:
//   <code>.parlomo-l10n.gz  gzip of lines "key<TAB>base64(UTF-8 text)"
//   <code>.json             an object whose non-blank string members override or add texts
// There is no fallback: a missing, unreadable or incomplete catalogue is an error, and so is
// a key the catalogue lacks.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/catalogue_texts.h"
#include "core/errors.h"

namespace parlomo {

// A catalogue key that the catalogue lacks.
class KeyLookupError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "KeyError"; }
};

// Where one language's two catalogue files are looked for.
struct CatalogueDirectories {
    std::filesystem::path lines;      // holds <code>.parlomo-l10n.gz
    std::filesystem::path overrides;  // holds <code>.json
};

// The largest override file read, and the most text a line file may inflate to; a larger one
// is an invalid catalogue. Real ones hold a few kilobytes of texts (about 40 KiB of lines).
inline constexpr size_t MAX_CATALOGUE_OVERRIDES_BYTES = 1048576;
inline constexpr size_t MAX_CATALOGUE_LINES_BYTES = 1048576;

// The catalogue of `code` (any value `normalize_ui_language` accepts; "auto" and unsupported
// codes mean the system's language). "fr" and "en" are copies of the built-in tables and read
// no file. Other languages: the first directory pair holding both files is read, merged and
// checked for completeness; errors of that pair are not followed by a try of the next pair.
// Throws RuntimeError "Parlomo catalogue not found: <code>", "Invalid Parlomo catalogue:
// <path>", "Incomplete Parlomo catalogue <code>: <keys>", or the error of the failing reader.
Catalogue load_catalogue(std::string_view code,
                         const std::optional<std::filesystem::path>& repository_root = std::nullopt);

// The same with the directory pairs given, for a code already resolved to a language.
Catalogue _load_catalogue_from(const std::string& language,
                               const std::vector<CatalogueDirectories>& search);

// Search order: the program directory's "resources", then the repository root's (when known),
// then the program directory's parent.
std::vector<CatalogueDirectories> _resource_directories(
    const std::optional<std::filesystem::path>& repository_root);
std::vector<CatalogueDirectories> _resource_directories(
    const std::optional<std::filesystem::path>& repository_root,
    const std::filesystem::path& program_directory);

// Reads a gzip line file into a mapping; the last line of a repeated key wins.
Catalogue _read_windows_catalog(const std::filesystem::path& path);

// Fills "{0}", "{1}", … with `arguments` ("{{" and "}}" stand for one brace). Throws
// ValueError for a placeholder without its argument or a malformed brace.
std::string format_catalogue_text(std::string_view text, std::span<const std::string> arguments);

class Translator {
public:
    // `code`: normally the setting ui_language. Throws what load_catalogue throws.
    explicit Translator(std::string_view code,
                        const std::optional<std::filesystem::path>& repository_root = std::nullopt);

    // The normalised request: a supported code or "auto".
    const std::string& requested_language() const noexcept { return _requested_language; }
    // The language in use, never "auto".
    const std::string& language() const noexcept { return _language; }
    const Catalogue& catalogue() const noexcept { return _catalogue; }

    // The text of `key`, unchanged without arguments (placeholders stay as written), formatted
    // with them otherwise. Throws KeyLookupError "Untranslated Linux UI key: <key>".
    std::string text(std::string_view key) const;
    template <typename... Arguments>
        requires(sizeof...(Arguments) > 0)
    std::string text(std::string_view key, const Arguments&... arguments) const {
        const std::string texts[] = {argument_text(arguments)...};
        return format_catalogue_text(text(key), texts);
    }

private:
    static std::string argument_text(std::string_view value) { return std::string(value); }
    static std::string argument_text(const char* value) { return value; }
    static std::string argument_text(const std::string& value) { return value; }
    static std::string argument_text(const std::filesystem::path& value) { return value.string(); }
    static std::string argument_text(double value);
    template <std::integral Number>
        requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
    static std::string argument_text(Number value) {
        return std::to_string(value);
    }

    std::string _requested_language;
    std::string _language;
    Catalogue _catalogue;
};

}  // namespace parlomo
