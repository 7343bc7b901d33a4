#include "core/catalogue_texts.h"

#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "parlomo/build_config.h"

namespace parlomo {

namespace detail {
extern const char catalogue_texts_json[];  // generated from catalogue_texts.json
}

namespace {

// Stands in the data file for the cloud host, which is a build setting.
constexpr std::string_view CLOUD_HOST_MARKER = "@CLOUD_HOST@";

struct BuiltinCatalogues {
    Catalogue french;
    Catalogue english;
    CatalogueKeys keys;
};

Catalogue read_language(const Json& root, const char* language, const std::string& host) {
    const auto member = root.find(language);
    if (member == root.end() || !member->is_object()) {
        throw RuntimeError(std::string("Built-in catalogue texts lack the language ") + language);
    }
    Catalogue catalogue;
    for (const auto& [key, value] : member->items()) {
        if (!value.is_string()) {
            throw RuntimeError("Built-in catalogue text is not a string: " + key);
        }
        std::string text = value.get<std::string>();
        for (size_t at = text.find(CLOUD_HOST_MARKER); at != std::string::npos;
             at = text.find(CLOUD_HOST_MARKER, at + host.size())) {
            text.replace(at, CLOUD_HOST_MARKER.size(), host);
        }
        catalogue.emplace(key, std::move(text));
    }
    return catalogue;
}

BuiltinCatalogues parse_builtin() {
    Json root;
    try {
        root = Json::parse(detail::catalogue_texts_json);
    } catch (const Json::exception& error) {
        throw RuntimeError(std::string("Built-in catalogue texts are not valid JSON: ") + error.what());
    }
    const std::string host = cloud_host_of(build::CLOUD_URL);
    BuiltinCatalogues builtin{read_language(root, "fr", host), read_language(root, "en", host), {}};
    for (const auto& entry : builtin.french) builtin.keys.insert(entry.first);
    return builtin;
}

// Parsed on first use; a throwing initialiser leaves it unset, so the error repeats.
const BuiltinCatalogues& builtin() {
    static const BuiltinCatalogues tables = parse_builtin();
    return tables;
}

}  // namespace

Catalogue FRENCH() { return builtin().french; }
Catalogue ENGLISH() { return builtin().english; }
const CatalogueKeys& LINUX_UI_KEYS() { return builtin().keys; }

void require_same_keys(const Catalogue& french, const Catalogue& english) {
    bool same = french.size() == english.size();
    for (auto a = french.begin(), b = english.begin(); same && a != french.end(); ++a, ++b) {
        same = a->first == b->first;
    }
    if (!same) throw RuntimeError("French and English Linux catalogues differ");
}

void check_builtin_catalogues() {
    const BuiltinCatalogues& tables = builtin();
    require_same_keys(tables.french, tables.english);
}

std::string cloud_host_of(std::string_view url) {
    if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    if (const size_t user = url.rfind('@'); user != std::string_view::npos) url.remove_prefix(user + 1);
    if (url.starts_with('[')) {
        url = url.substr(1, url.find(']') == std::string_view::npos ? url.npos : url.find(']') - 1);
    } else {
        url = url.substr(0, url.find(':'));
    }
    std::string host(url);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return host;
}

}  // namespace parlomo
