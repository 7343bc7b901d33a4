#include "core/linux_contract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <limits>
#include <optional>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/private_files.h"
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

// ---------------------------------------------------------------------------------------
// Settings

namespace {

namespace fs = std::filesystem;

constexpr int64_t INT64_LIMIT = std::numeric_limits<int64_t>::max();

// A whole number from a decimal text with an optional sign; saturates far beyond any range
// a setting accepts, so a huge number still clamps the way its sign says.
std::optional<int64_t> parse_decimal(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        int digit = text[i] - '0';
        value = value > (INT64_LIMIT - digit) / 10 ? INT64_LIMIT : value * 10 + digit;
    }
    return negative ? -value : value;
}

// The whole-number reading of a settings value; nullopt means "take the default".
std::optional<int64_t> whole_number(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        return n > static_cast<uint64_t>(INT64_LIMIT) ? INT64_LIMIT : static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        double n = value.get<double>();
        if (!std::isfinite(n)) return std::nullopt;
        n = std::trunc(n);
        if (n >= 9.2e18) return INT64_LIMIT;
        if (n <= -9.2e18) return -INT64_LIMIT;
        return static_cast<int64_t>(n);
    }
    if (value.is_string()) return parse_decimal(unicode::trim(value.get_ref<const std::string&>()));
    return std::nullopt;
}

// The text reading: a text as it stands, null as the empty text (so a free text takes its
// default, also for a number too large to be finite, which reads as null), anything else in
// its JSON form (an integer as its decimal digits); then trimmed and cut to `limit` code
// points.
std::string text_value(const Json& value, size_t limit = std::string::npos) {
    if (value.is_null()) return "";
    std::string text = value.is_string() ? value.get<std::string>() : json_compact(value);
    text = unicode::trim(text);
    return limit == std::string::npos ? text : unicode::cut(text, limit);
}

const Json* member(const Json& source, const char* key) {
    auto it = source.find(key);
    return it == source.end() ? nullptr : &*it;
}

std::string json_number(int64_t n) { return std::to_string(n); }

// Length of the JSON number at the start of `text` (-?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?), or 0.
// `integer` tells whether it has neither fraction nor exponent.
size_t json_number_length(std::string_view text, bool& integer) {
    const auto digits = [&](size_t at) {
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        return end;
    };
    size_t i = text.starts_with('-') ? 1 : 0;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
    i = text[i] == '0' ? i + 1 : digits(i);
    integer = true;
    if (i < text.size() && text[i] == '.') {
        const size_t end = digits(i + 1);
        if (end == i + 1) return 0;
        i = end;
        integer = false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t at = i + 1;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const size_t end = digits(at);
        if (end == at) return 0;
        i = end;
        integer = false;
    }
    return i;
}

// The JSON reader turns an integer beyond 64 bits into an inexact float and refuses a number
// beyond the floating-point range, which would cost the whole settings file. Such a number
// must cost only its own key: an integer keeps its digits as a text (which every key reads as
// it would read the integer), and a number too large to be finite becomes null (the default).
std::string with_oversized_numbers_readable(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '"') {
            size_t end = i + 1;
            while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, json.size());
            out.append(json, i, end - i);
            i = end;
            continue;
        }
        bool integer = false;
        const size_t length = (c == '-' || (c >= '0' && c <= '9'))
                                  ? json_number_length(std::string_view(json).substr(i), integer)
                                  : 0;
        if (length == 0) {
            out += c;
            ++i;
            continue;
        }
        const std::string token = json.substr(i, length);
        i += length;
        if (integer) {
            errno = 0;
            if (token.starts_with('-')) {
                (void)std::strtoll(token.c_str(), nullptr, 10);
            } else {
                (void)std::strtoull(token.c_str(), nullptr, 10);
            }
            // A number where a key belongs stays, so that the reader still refuses the file.
            size_t next = i;
            while (next < json.size() && std::string_view(" \t\r\n").find(json[next]) != std::string_view::npos) ++next;
            const bool as_key = next < json.size() && json[next] == ':';
            out += errno == ERANGE && !as_key ? "\"" + token + "\"" : token;
        } else {
            out += std::isfinite(std::strtod(token.c_str(), nullptr)) ? token : "null";
        }
    }
    return out;
}

// Temporary copies that a save killed before its rename left behind hold the whole record,
// the server token included: the next save removes those older than a minute (a younger one
// may belong to a save still running in another process).
void remove_stale_temporaries(const fs::path& directory, const std::string& file_name) {
    const auto is_temporary = [&](const std::string& name) {
        if (name.size() != file_name.size() + 9 || !name.starts_with(file_name + ".")) return false;
        return std::all_of(name.begin() + static_cast<long>(file_name.size()) + 1, name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
    };
    const auto now = std::chrono::system_clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (!is_temporary(name) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
        if (now - modified > std::chrono::minutes(1)) ::unlink(it->path().c_str());
    }
}

}  // namespace

Json settings_to_json(const Settings& s) {
    return Json{
        {"ui_language", s.ui_language},
        {"dictation_language", s.dictation_language},
        {"application_role", s.application_role},
        {"server_port", s.server_port},
        {"engine", s.engine},
        {"server_url", s.server_url},
        {"server_token", s.server_token},
        {"shortcut", s.shortcut},
        {"shortcut_mode", s.shortcut_mode},
        {"silence_timeout_ms", s.silence_timeout_ms},
        {"premium_final_correction", s.premium_final_correction},
        {"history_enabled", s.history_enabled},
        {"keep_audio", s.keep_audio},
        {"microphone", s.microphone},
    };
}

Settings normalize_settings(const Json& raw) {
    static const Json empty = Json::object();
    const Json& source = raw.is_object() ? raw : empty;
    Settings out;

    const Json* v = member(source, "ui_language");
    out.ui_language = v ? normalize_ui_language(*v) : "auto";

    if ((v = member(source, "dictation_language"))) {
        std::string code = text_value(*v);
        if (code == "auto" || is_dictation_code(code)) out.dictation_language = code;
    }

    if ((v = member(source, "server_port"))) {
        auto port = whole_number(*v);
        if (port && *port >= 1 && *port <= 65535) out.server_port = static_cast<int>(*port);
    }

    if ((v = member(source, "server_url"))) out.server_url = text_value(*v, 2048);
    if ((v = member(source, "server_token"))) out.server_token = text_value(*v, 4096);
    if ((v = member(source, "shortcut"))) {
        std::string shortcut = text_value(*v, 80);
        if (!shortcut.empty()) out.shortcut = shortcut;
    }
    if ((v = member(source, "shortcut_mode"))) {
        std::string mode = unicode::to_lower(text_value(*v));
        if (mode == "hold" || mode == "double-press" || mode == "toggle") out.shortcut_mode = mode;
    }
    if ((v = member(source, "silence_timeout_ms"))) {
        if (auto ms = whole_number(*v)) {
            out.silence_timeout_ms = *ms <= 0 ? 0 : static_cast<int>(std::clamp<int64_t>(*ms, 500, 30000));
        }
    }
    if ((v = member(source, "premium_final_correction")) && v->is_boolean()) out.premium_final_correction = v->get<bool>();
    if ((v = member(source, "history_enabled")) && v->is_boolean()) out.history_enabled = v->get<bool>();
    if ((v = member(source, "keep_audio")) && v->is_boolean()) out.keep_audio = v->get<bool>();
    if ((v = member(source, "microphone"))) out.microphone = text_value(*v, 256);
    return out;
}

Settings normalize_settings(const Settings& settings) { return normalize_settings(settings_to_json(settings)); }

std::string settings_file_text(const Settings& settings) {
    Json record = settings_to_json(settings);
    std::string text = "{\n";
    size_t index = 0;
    for (auto it = record.begin(); it != record.end(); ++it, ++index) {
        text += "  " + json_quote(it.key()) + ": ";
        const Json& value = it.value();
        if (value.is_string()) {
            text += json_quote(value.get_ref<const std::string&>());
        } else if (value.is_boolean()) {
            text += value.get<bool>() ? "true" : "false";
        } else {
            text += json_number(value.get<int64_t>());
        }
        text += index + 1 < record.size() ? ",\n" : "\n";
    }
    text += "}\n";
    return text;
}

Settings load_settings(const fs::path& path) {
    std::string bytes;
    try {
        // A device or a FIFO in the file's place (settings.json linked to /dev/zero) would
        // never end; a huge file would take all memory: both count as invalid.
        bytes = read_regular_file(path, MAX_SETTINGS_FILE_BYTES);
    } catch (const IOError&) {
        return DEFAULT_SETTINGS;
    }
    if (!unicode::is_valid_utf8(bytes)) return DEFAULT_SETTINGS;
    // The JSON reader would skip a byte-order mark; the settings format has none.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return DEFAULT_SETTINGS;
    Json parsed;
    try {
        parsed = parse_json(with_oversized_numbers_readable(bytes));
    } catch (const JsonError&) {
        return DEFAULT_SETTINGS;
    }
    return normalize_settings(parsed);
}

Settings save_settings(const fs::path& path, const Settings& settings) {
    return save_settings(path, settings_to_json(settings));
}

Settings save_settings(const fs::path& path, const Json& raw) {
    Settings record = normalize_settings(raw);
    std::string text = settings_file_text(record);

    fs::path directory = path.parent_path();
    if (directory.empty()) directory = ".";
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT) throw_errno(directory.string());
        std::error_code ec;
        if (directory.has_parent_path()) fs::create_directories(directory.parent_path(), ec);
        if (ec) throw_errno(directory.parent_path().string(), ec.value());
        if (::mkdir(directory.c_str(), PRIVATE_DIRECTORY_MODE) != 0 && errno != EEXIST) throw_errno(directory.string());
    }

    remove_stale_temporaries(directory, path.filename().string());

    fs::path temporary;
    int fd = -1;
    while (fd < 0) {
        temporary = directory / (path.filename().string() + "." + random_name_part(8));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
        if (fd < 0 && errno != EEXIST) throw_errno(temporary.string());
    }
    try {
        write_all(fd, text, temporary.string());
        int closing = fd;
        fd = -1;
        if (::close(closing) != 0 && errno != EINTR) throw_errno(temporary.string());
        if (::chmod(temporary.c_str(), PRIVATE_FILE_MODE) != 0) throw_errno(temporary.string());
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw_errno(path.string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    return record;
}

}  // namespace parlomo
