// The built-in catalogue texts as the build generates them from catalogue_texts.json (see
// cmake/catalogue_texts.cmake): one table per language, keys in byte order, the same keys in
// both tables. Read only by catalogue_texts.cpp.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace parlomo::detail {

struct CatalogueText {
    std::string_view key;
    std::string_view text;
};

extern const CatalogueText FRENCH_TEXTS[];
extern const std::size_t FRENCH_TEXT_COUNT;
extern const CatalogueText ENGLISH_TEXTS[];
extern const std::size_t ENGLISH_TEXT_COUNT;

}  // namespace parlomo::detail
