// parlomo-catalogue: the build's tool that turns the reviewed translation of one interface
// language into the two catalogue files the program reads beside it.
//
//   parlomo-catalogue CODE SOURCE.json LINES.parlomo-l10n.gz OVERRIDES.json
//   parlomo-catalogue --languages SOURCE_DIR    every offered language has a source, no other
//
// A source is a JSON object from catalogue key to text. It must hold exactly the keys of the
// built-in catalogues, each text with the same placeholders as the English one, so that no
// language can reach a user with a missing text or a placeholder that fails to format; the
// build stops on the first source that does not, naming the language and every key at fault.
// The line file gets every text; the override file stays an empty object, so that the source
// is the one place a text is written.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/catalogue_texts.h"
#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/linux_contract.h"
#include "core/translator.h"
#include "core/unicode.h"
#include "parlomo/build_config.h"

namespace {

using namespace parlomo;
namespace fs = std::filesystem;

// What a text's formatting depends on: its placeholders and its doubled braces, in order.
std::multiset<std::string> placeholders_of(std::string_view text) {
    std::multiset<std::string> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "{{") == 0 || text.compare(i, 2, "}}") == 0) {
            out.insert(std::string(text.substr(i, 2)));
            ++i;
        } else if (text[i] == '{') {
            const size_t close = text.find('}', i);
            out.insert(std::string(text.substr(i, close == std::string_view::npos ? text.npos : close - i + 1)));
            if (close == std::string_view::npos) break;
            i = close;
        } else if (text[i] == '}') {
            out.insert("}");
        }
    }
    return out;
}

std::string joined(const std::multiset<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return out.empty() ? "none" : out;
}

bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;  // a CR LF line break, as the built-in texts write them
            continue;
        }
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// The source's members in order; a key written twice is a fault, not a silent override.
std::vector<std::pair<std::string, Json>> read_source(const fs::path& path, std::vector<std::string>& faults) {
    const std::string text = read_regular_file(path, MAX_CATALOGUE_OVERRIDES_BYTES);
    unicode::require_utf8(text, path.string());
    std::vector<std::pair<std::string, Json>> members;
    std::set<std::string> seen;
    // ordered_json keeps the last of repeated keys without a word: count them as they are read.
    Json::parser_callback_t on_event = [&](int depth, Json::parse_event_t event, Json& value) {
        if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(value.get<std::string>()).second) {
            faults.push_back("the key " + value.get<std::string>() + " is written twice");
        }
        return true;
    };
    parse_json(text);  // refuses nesting that no source has, before the parse that counts keys
    const Json document = Json::parse(text, on_event);
    if (!document.is_object()) throw ValueError(path.string() + " is not a JSON object");
    for (const auto& [key, value] : document.items()) members.emplace_back(key, value);
    return members;
}

int build_catalogue(const std::string& code, const fs::path& source, const fs::path& lines_path,
                    const fs::path& overrides_path) {
    const std::string where = "Interface catalogue " + code + " (" + source.string() + ")";
    if (code == "fr" || code == "en" || normalize_ui_language(code) != code) {
        std::cerr << where << ": " << code << " is not an offered interface language read from files\n";
        return 1;
    }
    std::vector<std::string> faults;
    const auto members = read_source(source, faults);
    const Catalogue english = ENGLISH();
    const std::string cloud_host = cloud_host_of(build::CLOUD_URL);

    Catalogue catalogue;
    for (const auto& [key, value] : members) {
        const auto reference = english.find(key);
        if (reference == english.end()) {
            faults.push_back("unknown key " + key);
            continue;
        }
        if (!value.is_string()) {
            faults.push_back("the text of " + key + " is not a string");
            continue;
        }
        std::string text = value.get<std::string>();
        if (unicode::trim(text).empty() || unicode::trim(text) != text) {
            faults.push_back("the text of " + key + " is empty or begins or ends with a blank");
        }
        if (has_control_character(text)) faults.push_back("the text of " + key + " holds a control character");
        const bool wants_host = reference->second.find(cloud_host) != std::string::npos;
        if (wants_host != (text.find(CLOUD_HOST_MARKER) != std::string::npos)) {
            faults.push_back("the text of " + key + (wants_host ? " lacks " : " must not hold ") +
                             std::string(CLOUD_HOST_MARKER));
        }
        replace_cloud_host_marker(text, cloud_host);
        const auto wanted = placeholders_of(reference->second);
        const auto found = placeholders_of(text);
        if (found != wanted) {
            faults.push_back("the text of " + key + " has the placeholders " + joined(found) + " where English has " +
                             joined(wanted));
        }
        catalogue.insert_or_assign(key, std::move(text));
    }
    for (const auto& key : LINUX_UI_KEYS()) {
        if (!catalogue.contains(key)) faults.push_back("lacks the key " + key);
    }
    if (!faults.empty()) {
        for (const auto& fault : faults) std::cerr << where << ": " << fault << "\n";
        return 1;
    }

    std::string lines;
    for (const auto& [key, text] : catalogue) lines += key + "\t" + base64_encode(text) + "\n";

    // gzip with no file name and a zero time stamp: the same source always makes the same file.
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw RuntimeError("Cannot start the gzip encoder");
    }
    std::string packed(deflateBound(&stream, lines.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(lines.data());
    stream.avail_in = static_cast<uInt>(lines.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    const int status = deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw RuntimeError("Cannot compress " + lines_path.string());

    // Each file whole or not at all: an interrupted build leaves no half catalogue to install.
    const auto write_whole = [](const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        const fs::path temporary = path.string() + ".partial";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << bytes;
            out.close();
            if (!out) throw IOError("Cannot write " + temporary.string());
        }
        fs::rename(temporary, path);
    };
    write_whole(lines_path, packed);
    write_whole(overrides_path, "{}\n");
    return 0;
}

// Every offered language but the two built in has exactly one source.
int check_languages(const fs::path& directory) {
    std::set<std::string> wanted;
    for (const auto& [code, name] : SUPPORTED_UI_LANGUAGES) {
        if (code != "fr" && code != "en") wanted.insert(std::string(code));
    }
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() == ".json") found.insert(entry.path().stem().string());
    }
    int status = 0;
    for (const auto& code : wanted) {
        if (!found.contains(code)) {
            std::cerr << "Interface catalogue " << code << ": no source " << (directory / (code + ".json")).string()
                      << "\n";
            status = 1;
        }
    }
    for (const auto& code : found) {
        if (!wanted.contains(code)) {
            std::cerr << "Interface catalogue " << code << ": " << (directory / (code + ".json")).string()
                      << " is not an offered interface language\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "--languages") return check_languages(argv[2]);
        if (argc == 5) return build_catalogue(argv[1], argv[2], argv[3], argv[4]);
        std::cerr << "usage: parlomo-catalogue CODE SOURCE.json LINES.parlomo-l10n.gz OVERRIDES.json\n"
                     "       parlomo-catalogue --languages SOURCE_DIR\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "parlomo-catalogue: " << error.what() << "\n";
        return 1;
    }
}
