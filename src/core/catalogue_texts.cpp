/*
 * Builds the French and English catalogues once each from the generated key and text tables,
 * putting the host of the build's cloud address in place of each marker, and hands out copies of
 * them. The key set every catalogue must cover is read from the French catalogue. Two checks
 * compare key columns: one over built catalogues, and one over the raw tables that builds nothing.
 */
#include "core/catalogue_texts.h"

#include <string_view>

#include "core/catalogue_texts_data.h"
#include "core/errors.h"
#include "parlomo/build_config.h"

namespace parlomo {
namespace {

using detail::CatalogueText;

// The tables list keys in byte order, so a hint at the end makes each insertion constant time;
// out-of-order keys would still insert correctly, only more slowly.
Catalogue catalogue_of(const CatalogueText* texts, size_t count) {
    const std::string host = cloud_host_of(build::CLOUD_URL);
    Catalogue catalogue;
    for (size_t i = 0; i < count; ++i) {
        std::string text(texts[i].text);
        replace_cloud_host_marker(text, host);
        catalogue.emplace_hint(catalogue.end(), texts[i].key, std::move(text));
    }
    return catalogue;
}

// A function-local static is built on the first call, with thread-safe initialisation, and every
// later call returns the same map.
const Catalogue& french() {
    static const Catalogue tables = catalogue_of(detail::FRENCH_TEXTS, detail::FRENCH_TEXT_COUNT);
    return tables;
}

const Catalogue& english() {
    static const Catalogue tables = catalogue_of(detail::ENGLISH_TEXTS, detail::ENGLISH_TEXT_COUNT);
    return tables;
}

}  // namespace

// Returns by value, so a caller's changes never reach the cached map.
Catalogue FRENCH() { return french(); }
Catalogue ENGLISH() { return english(); }

const CatalogueKeys& LINUX_UI_KEYS() {
    static const CatalogueKeys keys = [] {
        CatalogueKeys out;
        for (const auto& entry : french()) out.insert(out.end(), entry.first);
        return out;
    }();
    return keys;
}

// Both maps are ordered, so walking them in step compares the key sets; the size test first keeps
// `b` from running past its end. Example: {a, b} against {a, c} stops at the second pair.
void require_same_keys(const Catalogue& french, const Catalogue& english) {
    bool same = french.size() == english.size();
    for (auto a = french.begin(), b = english.begin(); same && a != french.end(); ++a, ++b) {
        same = a->first == b->first;
    }
    if (!same) throw RuntimeError("French and English Linux catalogues differ");
}

void check_builtin_catalogues() {
    // The build has already refused differing tables; what is left at start-up is a
    // comparison of the two key columns, which allocates nothing.
    bool same = detail::FRENCH_TEXT_COUNT == detail::ENGLISH_TEXT_COUNT;
    // The counts are already known to be equal, so each index is also valid in the English table.
    for (size_t i = 0; same && i < detail::FRENCH_TEXT_COUNT; ++i) {
        same = detail::FRENCH_TEXTS[i].key == detail::ENGLISH_TEXTS[i].key;
    }
    if (!same) throw RuntimeError("French and English Linux catalogues differ");
}

// The search resumes after the inserted host, so a host that itself contains the marker is not
// replaced again without end. Example: "at @CLOUD_HOST@." with host "h" finds the marker at 3 and
// searches again from 4.
void replace_cloud_host_marker(std::string& text, std::string_view host) {
    for (size_t at = text.find(CLOUD_HOST_MARKER); at != std::string::npos;
         at = text.find(CLOUD_HOST_MARKER, at + host.size())) {
        text.replace(at, CLOUD_HOST_MARKER.size(), host);
    }
}

std::string cloud_host_of(std::string_view url) {
    if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    if (const size_t user = url.rfind('@'); user != std::string_view::npos) url.remove_prefix(user + 1);
    // A "[" with no closing "]" keeps everything after the "[".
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
