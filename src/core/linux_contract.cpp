#include "core/linux_contract.h"

#include <algorithm>

#include "core/unicode.h"

namespace parlomo {

// ---------------------------------------------------------------------------------------
// Languages

bool is_supported_ui_code(std::string_view code) {
    return std::find(SUPPORTED_UI_CODES.begin(), SUPPORTED_UI_CODES.end(), code) != SUPPORTED_UI_CODES.end();
}

bool is_dictation_code(std::string_view code) {
    return std::find(DICTATION_CODES.begin(), DICTATION_CODES.end(), code) != DICTATION_CODES.end();
}

std::string normalize_ui_language(std::string_view code) {
    std::string value = unicode::to_lower(unicode::trim(code));
    std::replace(value.begin(), value.end(), '_', '-');
    if (value.empty() || value == "auto") return "auto";
    // Only a hyphen ends the primary subtag: "fr.utf-8" is one (unsupported) subtag.
    std::string primary = value.substr(0, value.find('-'));
    if (primary == "nn" || primary == "nb") primary = "no";
    return is_supported_ui_code(primary) ? primary : "auto";
}

std::string normalize_ui_language(const Json& value) {
    if (!value.is_string()) return "auto";
    return normalize_ui_language(std::string_view(value.get_ref<const std::string&>()));
}

std::string locale_language(std::string_view name) {
    std::string_view base = name.substr(0, name.find_first_of(".@"));
    if (base == "C" || base == "POSIX") {
        std::string codeset(name.size() > base.size() ? name.substr(base.size() + 1) : std::string_view());
        codeset = codeset.substr(0, codeset.find('@'));
        std::string folded = unicode::to_lower(codeset);
        if (base == "C" && (folded == "utf-8" || folded == "utf8")) return "en_US";
        return "";
    }
    return std::string(base);
}

std::string system_ui_language(const EnvLookup& env) {
    // The C library's rule for the locale of character classification.
    std::string locale_name = "C";
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        auto value = env(variable);
        if (value && !value->empty()) {
            locale_name = *value;
            break;
        }
    }
    std::string language = locale_language(locale_name);
    if (language.empty()) language = env("LANG").value_or("en");
    std::string code = normalize_ui_language(language);
    return code == "auto" ? "en" : code;
}

std::string system_ui_language() { return system_ui_language(process_environment()); }

}  // namespace parlomo
