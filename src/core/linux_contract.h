// What every Linux process of Parlomo agrees on: the interface and dictation languages and
// the user's settings record with its file.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/paths.h"

namespace parlomo {

// ---------------------------------------------------------------------------------------
// Languages

using LanguagePair = std::pair<std::string_view, std::string_view>;

// The 23 interface languages as (code, native name), in the order of display.
inline constexpr std::array<LanguagePair, 23> SUPPORTED_UI_LANGUAGES{{
    {"fr", "Français"},
    {"en", "English"},
    {"bg", "Български"},
    {"cs", "Čeština"},
    {"da", "Dansk"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"fi", "Suomi"},
    {"hr", "Hrvatski"},
    {"it", "Italiano"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"nl", "Nederlands"},
    {"no", "Norsk bokmål"},
    {"pl", "Polski"},
    {"pt", "Português"},
    {"ro", "Română"},
    {"sk", "Slovenčina"},
    {"sv", "Svenska"},
    {"tr", "Türkçe"},
    {"uk", "Українська"},
    {"vi", "Tiếng Việt"},
    {"zh", "中文（简体）"},
}};

// The dictation choices as (code stored in the settings and handed to the engine,
// catalogue key of the displayed name).
inline constexpr std::array<LanguagePair, 27> DICTATION_LANGUAGES{{
    {"fr-FR", "common.language.french-france"},
    {"fr-CA", "common.language.french-canada"},
    {"en-US", "common.language.english-us"},
    {"en-GB", "common.language.english-uk"},
    {"es-ES", "common.language.spanish-spain"},
    {"es-US", "common.language.spanish-us"},
    {"de-DE", "common.language.german-germany"},
    {"it-IT", "common.language.italian-italy"},
    {"pt-BR", "common.language.portuguese-brazil"},
    {"pt-PT", "common.language.portuguese-portugal"},
    {"nl-NL", "common.language.dutch-netherlands"},
    {"tr-TR", "common.language.turkish-turkey"},
    {"ja-JP", "common.language.japanese-japan"},
    {"ko-KR", "common.language.korean-korea"},
    {"vi-VN", "common.language.vietnamese-vietnam"},
    {"uk-UA", "common.language.ukrainian-ukraine"},
    {"pl-PL", "common.language.polish-poland"},
    {"sv-SE", "common.language.swedish-sweden"},
    {"cs-CZ", "common.language.czech-czechia"},
    {"no-NO", "common.language.norwegian-bokmal"},
    {"da-DK", "common.language.danish-denmark"},
    {"bg-BG", "common.language.bulgarian-bulgaria"},
    {"fi-FI", "common.language.finnish-finland"},
    {"hr-HR", "common.language.croatian-croatia"},
    {"sk-SK", "common.language.slovak-slovakia"},
    {"zh-CN", "common.language.chinese-china"},
    {"ro-RO", "common.language.romanian-romania"},
}};

namespace detail {
template <size_t N>
constexpr std::array<std::string_view, N> first_of(const std::array<LanguagePair, N>& pairs) {
    std::array<std::string_view, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = pairs[i].first;
    return out;
}
constexpr std::array<LanguagePair, 28> with_multilingual_first(const std::array<LanguagePair, 27>& pairs) {
    std::array<LanguagePair, 28> out{};
    out[0] = {"auto", "language.multilingual"};
    for (size_t i = 0; i < 27; ++i) out[i + 1] = pairs[i];
    return out;
}
}  // namespace detail

inline constexpr std::array<std::string_view, 23> SUPPORTED_UI_CODES = detail::first_of(SUPPORTED_UI_LANGUAGES);
inline constexpr std::array<std::string_view, 27> DICTATION_CODES = detail::first_of(DICTATION_LANGUAGES);
// "auto" (multilingual) first, then the 27 dictation languages; "auto" is a valid
// dictation setting without being one of DICTATION_CODES.
inline constexpr std::array<LanguagePair, 28> DICTATION_OPTIONS = detail::with_multilingual_first(DICTATION_LANGUAGES);

bool is_supported_ui_code(std::string_view code);
bool is_dictation_code(std::string_view code);

// Any value (a settings value of any JSON type, or a locale-like text such as "fr_CA" or
// "en_US.UTF-8") turned into one of SUPPORTED_UI_CODES or "auto". Never fails.
std::string normalize_ui_language(const Json& value);
std::string normalize_ui_language(std::string_view code);
inline std::string normalize_ui_language(const char* code) { return normalize_ui_language(std::string_view(code)); }
inline std::string normalize_ui_language(const std::string& code) { return normalize_ui_language(std::string_view(code)); }

// The language named by a locale name such as "fr_CA.UTF-8" or "de_DE@euro" ("fr_CA",
// "de_DE"); empty for C and POSIX, "en_US" for C.UTF-8.
std::string locale_language(std::string_view locale_name);

// The interface language that the locale of environment `env` asks for (LC_ALL, else
// LC_CTYPE, else LANG; the raw LANG only when that locale names no language); "en" when it
// names no supported language. Never "auto".
std::string system_ui_language(const EnvLookup& env);
std::string system_ui_language();

// ---------------------------------------------------------------------------------------
// Settings

// The user's preferences, always as normalisation leaves them. Each process holds its own
// copy; a change reaches the file only through save_settings.
struct Settings {
    std::string ui_language = "auto";          // "auto" or one of SUPPORTED_UI_CODES
    std::string dictation_language = "fr-FR";  // "auto" or one of DICTATION_CODES
    std::string application_role = "client";   // always "client" in this system
    int server_port = 8765;                    // 1..65535
    std::string engine = "cloud";              // always "cloud" in this system
    std::string server_url;                    // at most 2048 code points
    std::string server_token;                  // at most 4096 code points
    std::string shortcut = "Ctrl+Alt+D";       // 1..80 code points
    std::string shortcut_mode = "toggle";      // "hold", "double-press" or "toggle"
    int silence_timeout_ms = 3000;             // 0 (off) or 500..30000
    bool premium_final_correction = true;
    bool history_enabled = true;
    bool keep_audio = false;
    std::string microphone;  // at most 256 code points; empty: the recorder's default

    bool operator==(const Settings&) const = default;
};

inline const Settings DEFAULT_SETTINGS{};

// The 14 keys in the order of every record and of the settings file.
inline constexpr std::array<std::string_view, 14> SETTINGS_KEYS{
    "ui_language",        "dictation_language",       "application_role", "server_port", "engine",
    "server_url",         "server_token",             "shortcut",         "shortcut_mode",
    "silence_timeout_ms", "premium_final_correction", "history_enabled",  "keep_audio",  "microphone",
};

// The record as a JSON object with the 14 keys in order.
Json settings_to_json(const Settings& settings);

// Any value turned into a complete, valid record: a non-object counts as {}, unknown keys
// are dropped, every missing or bad value takes its default, texts are trimmed and cut.
// Never fails.
Settings normalize_settings(const Json& raw);
Settings normalize_settings(const Settings& settings);

// The settings file's text for a record: one member per line, a final line feed.
std::string settings_file_text(const Settings& settings);

// The largest settings file read: far above any real one (well under a kilobyte), and small
// enough that a damaged or hostile file can neither hold the reader up nor fill its memory.
inline constexpr size_t MAX_SETTINGS_FILE_BYTES = 1048576;

// The record in `path`, or the defaults when the file is missing, unreadable, not a regular
// file, larger than MAX_SETTINGS_FILE_BYTES, not UTF-8 or not JSON (nothing is logged or
// repaired).
Settings load_settings(const std::filesystem::path& path);

// Writes the normalised record through a temporary file and an atomic rename (mode 0600,
// a created directory 0700) and returns it. Every failure is raised; the previous file is
// then intact and no temporary file remains.
Settings save_settings(const std::filesystem::path& path, const Settings& settings);
Settings save_settings(const std::filesystem::path& path, const Json& raw);

}  // namespace parlomo
