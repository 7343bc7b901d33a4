/*
 * Loads interface catalogues and formats their texts. For a language without a built-in table, the
 * search takes the first directory pair holding both files; the line file is read bounded,
 * inflated, checked as UTF-8 and split into keys and base64 texts, the JSON overrides are merged
 * over it, and then every key the Linux interface needs must be present. Translator resolves its
 * language once and serves texts from the loaded map, filling numbered placeholders through
 * format_catalogue_text.
 */
#include "core/translator.h"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "core/base64.h"
#include "core/descriptor_io.h"
#include "core/json.h"
#include "core/linux_contract.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace parlomo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LINE_FILE_SUFFIX = ".parlomo-l10n.gz";
constexpr std::string_view OVERRIDE_FILE_SUFFIX = ".json";

// A whole gzip file, members concatenated. Unlike gzread, input that is not gzip is refused
// rather than passed through, and a stream cut short is an error rather than a short text.
std::string gunzip(const std::string& bytes, const fs::path& path) {
    // False when fewer than two bytes remain at `at`, so an empty or one-byte file is "Not a gzip
    // file".
    const auto is_magic = [&](size_t at) {
        return bytes.size() >= at + 2 && static_cast<unsigned char>(bytes[at]) == 0x1f &&
               static_cast<unsigned char>(bytes[at + 1]) == 0x8b;
    };
    if (!is_magic(0)) throw IOError("Not a gzip file: " + path.string());

    std::string out;
    z_stream stream{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib stream.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw IOError("Cannot start gzip decoder");
    // The guard ends the decoder on every way out, thrown or returned.
    struct End {
        z_stream& s;
        ~End() { inflateEnd(&s); }
    } end{stream};

    size_t offset = 0;
    std::array<char, 65536> chunk;
    for (;;) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
        stream.avail_in = static_cast<uInt>(bytes.size() - offset);
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            status = inflate(&stream, Z_NO_FLUSH);
            // The size is checked right after each chunk, so at most one 64 KiB chunk past the
            // limit is held before raising.
            out.append(chunk.data(), chunk.size() - stream.avail_out);
            // A few kilobytes can inflate to gigabytes: no catalogue is that large.
            if (out.size() > MAX_CATALOGUE_LINES_BYTES) throw RuntimeError("Invalid Parlomo catalogue: " + path.string());
            // Z_BUF_ERROR means no progress was possible, and Z_OK with all input consumed but
            // output room left means the data ran out mid-stream; both are a truncated file.
            if (status == Z_BUF_ERROR || (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) {
                throw IOError("Gzip file ended before the end of its stream: " + path.string());
            }
            if (status != Z_OK && status != Z_STREAM_END) {
                throw IOError("Invalid gzip data in " + path.string() + ": " +
                              (stream.msg ? stream.msg : "error " + std::to_string(status)));
            }
        }
        // After Z_STREAM_END, avail_in counts the unread bytes, so this is where padding or the
        // next member starts.
        offset = bytes.size() - stream.avail_in;
        // Like gzip(1): zero padding may follow the last member; anything else must be one.
        while (offset < bytes.size() && bytes[offset] == '\0') ++offset;
        if (offset == bytes.size()) return out;
        if (!is_magic(offset)) throw IOError("Trailing data that is not gzip in " + path.string());
        // The reset keeps the gzip setting; the next member's text is appended to the same output.
        inflateReset(&stream);
    }
}

// A catalogue file, read bounded: one past `max_bytes` is no catalogue at all.
std::string read_catalogue_file(const fs::path& path, size_t max_bytes) {
    try {
        return read_regular_file(path, max_bytes);
    } catch (const IOError& error) {
        // The bounded read reports an oversize file as EFBIG; that becomes an invalid catalogue,
        // while other read errors pass unchanged.
        if (error.code() == EFBIG) throw RuntimeError("Invalid Parlomo catalogue: " + path.string());
        throw;
    }
}

bool regular_file_at(const fs::path& path) {
    std::error_code ignored;
    // Errors are ignored, so a missing or unreadable path counts as no file and the search moves
    // on.
    return fs::is_regular_file(path, ignored);  // follows symbolic links
}

}  // namespace

Catalogue _read_windows_catalog(const fs::path& path) {
    // Compressed text is never larger than the text it holds, bar a few header bytes.
    const std::string text = gunzip(read_catalogue_file(path, MAX_CATALOGUE_LINES_BYTES), path);
    unicode::require_utf8(text, path.string());
    Catalogue catalogue;
    size_t start = 0;
    size_t line_number = 0;
    // A final line end leaves start at the text's size, so no empty last line is read; a blank
    // line inside the text has no TAB and is refused.
    while (start < text.size()) {
        // A line ends at LF, CR LF or CR; a last line without an end counts as well.
        size_t end = text.find_first_of("\r\n", start);
        // Example: in "k\tX\r\nm\tY" the CR at 3 is followed by LF, so next is 5 and the first
        // line is "k\tX"; the second has no end and runs to the text's end.
        const size_t next = end == std::string::npos ? text.size()
                            : text.compare(end, 2, "\r\n") == 0 ? end + 2
                                                                 : end + 1;
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        ++line_number;
        start = next;

        // The key is everything before the first TAB, the encoded value everything after it.
        const size_t tab = line.find('\t');
        const std::string where = path.string() + " line " + std::to_string(line_number);
        if (tab == std::string_view::npos) {
            throw ValueError("Catalogue line without a TAB in " + where);
        }
        std::string value;
        try {
            value = decode_base64_lenient(line.substr(tab + 1));
        } catch (const ValueError& error) {
            // The decoder's message gains the file and line number.
            throw ValueError(std::string(error.what()) + " (" + where + ")");
        }
        unicode::require_utf8(value, "the text of " + where);
        catalogue.insert_or_assign(std::string(line.substr(0, tab)), std::move(value));
    }
    return catalogue;
}

std::vector<CatalogueDirectories> _resource_directories(const std::optional<fs::path>& repository_root,
                                                        const fs::path& program_directory) {
    const auto pair_under = [](const fs::path& root) {
        return CatalogueDirectories{root / "assets" / "localization",
                                    root / "client-mac" / "Sources" / "ParlomoCore" / "Resources" / "locales"};
    };
    // Example with program directory /opt/p/bin: first /opt/p/bin/resources/windows-locales with
    // /opt/p/bin/resources/mac-locales, then the repository pair, then /opt/p/assets/localization
    // with /opt/p/client-mac/Sources/ParlomoCore/Resources/locales.
    std::vector<CatalogueDirectories> search{
        {program_directory / "resources" / "windows-locales", program_directory / "resources" / "mac-locales"}};
    if (repository_root) search.push_back(pair_under(*repository_root));
    search.push_back(pair_under(program_directory.parent_path()));
    return search;
}

std::vector<CatalogueDirectories> _resource_directories(const std::optional<fs::path>& repository_root) {
    return _resource_directories(repository_root, program_directory());
}

Catalogue _load_catalogue_from(const std::string& language, const std::vector<CatalogueDirectories>& search) {
    for (const CatalogueDirectories& pair : search) {
        const fs::path lines = pair.lines / (language + std::string(LINE_FILE_SUFFIX));
        const fs::path overrides = pair.overrides / (language + std::string(OVERRIDE_FILE_SUFFIX));
        // Only an absent file moves on to the next pair; once both are present, any error below
        // ends the search.
        if (!regular_file_at(lines) || !regular_file_at(overrides)) continue;

        // The override file is read only after the line file has parsed.
        Catalogue catalogue = _read_windows_catalog(lines);

        const std::string text = read_catalogue_file(overrides, MAX_CATALOGUE_OVERRIDES_BYTES);
        unicode::require_utf8(text, overrides.string());
        // The JSON reader would skip a byte-order mark silently; the format has none.
        if (text.starts_with("\xEF\xBB\xBF")) {
            throw ValueError("Invalid JSON in " + overrides.string() + ": unexpected UTF-8 byte-order mark");
        }
        Json document;
        try {
            document = parse_json(text);
        } catch (const JsonDepthError&) {
            // Valid JSON, but no catalogue nests like that.
            throw RuntimeError("Invalid Parlomo catalogue: " + overrides.string());
        } catch (const JsonError& error) {
            throw ValueError("Invalid JSON in " + overrides.string() + ": " + error.what());
        }
        // A top-level array or scalar is an invalid catalogue rather than a JSON error.
        if (!document.is_object()) throw RuntimeError("Invalid Parlomo catalogue: " + overrides.string());
        for (const auto& [key, value] : document.items()) {
            // Non-string members and blank strings are skipped, so an override can never blank a
            // text taken from the line file.
            if (!value.is_string()) continue;
            const auto& override_text = value.get_ref<const std::string&>();
            if (unicode::trim(override_text).empty()) continue;
            catalogue.insert_or_assign(key, override_text);
        }

        std::string missing;
        // Every missing key is collected before raising, so one error lists them all, as in
        // "Incomplete Parlomo catalogue de: a, b".
        for (const std::string& key : LINUX_UI_KEYS()) {  // in code-point order, as UTF-8 sorts
            if (catalogue.contains(key)) continue;
            if (!missing.empty()) missing += ", ";
            missing += key;
        }
        if (!missing.empty()) throw RuntimeError("Incomplete Parlomo catalogue " + language + ": " + missing);
        return catalogue;
    }
    throw RuntimeError("Parlomo catalogue not found: " + language);
}

namespace {

std::string resolve_language(std::string_view code) {
    const std::string normalized = normalize_ui_language(code);
    // "auto" is replaced by the system's language; any other normalised code is kept.
    return normalized == "auto" ? system_ui_language() : normalized;
}

}  // namespace

Catalogue load_catalogue(std::string_view code, const std::optional<fs::path>& repository_root) {
    const std::string language = resolve_language(code);
    // Reached after resolution, so "auto" resolving to "fr" or "en" also reads no file.
    if (language == "fr") return FRENCH();
    if (language == "en") return ENGLISH();
    return _load_catalogue_from(language, _resource_directories(repository_root));
}

std::string format_catalogue_text(std::string_view text, std::span<const std::string> arguments) {
    std::string out;
    out.reserve(text.size());
    // Example: "{0} of {1}" with "3" and "5" gives "3 of 5"; "{{0}}" gives "{0}".
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '}') {
            // Outside a placeholder a '}' must be doubled: "a}b" raises.
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            throw ValueError("Single '}' in catalogue text");
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        // The field ends at the first '}', so "{a{b}" has the field "a{b" and is refused.
        const size_t close = text.find('}', i + 1);
        if (close == std::string_view::npos) throw ValueError("Single '{' in catalogue text");
        const std::string_view field = text.substr(i + 1, close - i - 1);
        size_t index = 0;
        // from_chars reads digits only: "{01}" is argument 1, while "{ 0}", "{-1}" and "{name}"
        // raise; "{}" is caught by the empty test.
        const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), index);
        if (field.empty() || error != std::errc{} || end != field.data() + field.size()) {
            throw ValueError("Unsupported placeholder {" + std::string(field) + "} in catalogue text");
        }
        if (index >= arguments.size()) {
            throw ValueError("Catalogue text placeholder {" + std::string(field) + "} has no argument");
        }
        out += arguments[index];
        // Jumping to the closing brace lets the loop's increment resume just after it.
        i = close;
    }
    return out;
}

// Members are initialised in declaration order, so _language can read _requested_language and
// load_catalogue receives _language rather than the raw code.
Translator::Translator(std::string_view code, const std::optional<fs::path>& repository_root)
    : _requested_language(normalize_ui_language(code)),
      _language(_requested_language == "auto" ? system_ui_language() : _requested_language),
      _catalogue(load_catalogue(_language, repository_root)) {}

std::string Translator::text(std::string_view key) const {
    const auto found = _catalogue.find(key);
    // Returns a copy of the text; a missing key never falls back to another language.
    if (found == _catalogue.end()) throw KeyLookupError("Untranslated Linux UI key: " + std::string(key));
    return found->second;
}

std::string Translator::argument_text(double value) {
    std::array<char, 32> buffer;
    // to_chars without a precision writes the shortest form that reads back as the same value: 0.5
    // gives "0.5", 2.0 gives "2".
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace parlomo
