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

}  // namespace parlomo
