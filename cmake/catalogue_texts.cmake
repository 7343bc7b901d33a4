# Turns the built-in French and English interface texts, a JSON data file, into the C++
# tables that src/core/catalogue_texts.cpp reads, keys in byte order. This is the check that a
# build's two languages cover exactly the same keys: a data file where they differ, or that
# holds anything but texts, stops the build here.
#   cmake -DINPUT=catalogue_texts.json -DOUTPUT=catalogue_texts_data.cpp -P catalogue_texts.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" json)
string(JSON root_type ERROR_VARIABLE error TYPE "${json}")
if(error OR NOT root_type STREQUAL "OBJECT")
  message(FATAL_ERROR "Built-in catalogue texts are not a JSON object: ${INPUT} ${error}")
endif()

# Every control character but the line ends and the tab, which are written as escapes.
string(ASCII 1 2 3 4 5 6 7 8 11 12 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127 controls)

# <language>_keys: the sorted keys; <language>_table: the C++ initialisers in that order.
function(read_language language)
  string(JSON type ERROR_VARIABLE error TYPE "${json}" ${language})
  if(error OR NOT type STREQUAL "OBJECT")
    message(FATAL_ERROR "Built-in catalogue texts lack the language ${language}")
  endif()
  string(JSON count LENGTH "${json}" ${language})
  set(keys "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      string(JSON key MEMBER "${json}" ${language} ${index})
      if(NOT key MATCHES "^[A-Za-z0-9_.-]+$")
        message(FATAL_ERROR "Built-in catalogue key is not made of letters, digits, '.', '-' and '_': ${key}")
      endif()
      list(APPEND keys "${key}")
    endforeach()
  endif()
  list(SORT keys)
  set(table "")
  foreach(key IN LISTS keys)
    string(JSON type TYPE "${json}" ${language} ${key})
    if(NOT type STREQUAL "STRING")
      message(FATAL_ERROR "Built-in catalogue text is not a string: ${language} ${key}")
    endif()
    string(JSON text GET "${json}" ${language} ${key})
    if(text MATCHES "[${controls}]")
      message(FATAL_ERROR "Built-in catalogue text holds a control character: ${language} ${key}")
    endif()
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "\n" "\\n" text "${text}")
    string(REPLACE "\r" "\\r" text "${text}")
    string(REPLACE "\t" "\\t" text "${text}")
    string(APPEND table "    {\"${key}\", \"${text}\"},\n")
  endforeach()
  set(${language}_keys "${keys}" PARENT_SCOPE)
  set(${language}_table "${table}" PARENT_SCOPE)
endfunction()

read_language(fr)
read_language(en)
if(NOT fr_keys STREQUAL en_keys)
  set(only_fr ${fr_keys})
  list(REMOVE_ITEM only_fr ${en_keys})
  set(only_en ${en_keys})
  list(REMOVE_ITEM only_en ${fr_keys})
  message(FATAL_ERROR "French and English Linux catalogues differ (only French: ${only_fr}; only English: ${only_en})")
endif()

file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT [[
// Generated from catalogue_texts.json when the program is built: edit that file.
#include "core/catalogue_texts_data.h"

namespace parlomo::detail {

constinit const CatalogueText FRENCH_TEXTS[] = {
@fr_table@};
constinit const std::size_t FRENCH_TEXT_COUNT = std::size(FRENCH_TEXTS);

constinit const CatalogueText ENGLISH_TEXTS[] = {
@en_table@};
constinit const std::size_t ENGLISH_TEXT_COUNT = std::size(ENGLISH_TEXTS);

}  // namespace parlomo::detail
]])
