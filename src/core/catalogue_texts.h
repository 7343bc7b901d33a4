// The built-in French and English interface catalogues. Their texts are data, kept in
// catalogue_texts.json and compiled into the program by a build step that refuses two
// languages with different keys; that key set is what every installed catalogue of another
// language must cover.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace parlomo {

// Catalogue key -> text. Keys are case-sensitive.
using Catalogue = std::map<std::string, std::string, std::less<>>;
using CatalogueKeys = std::set<std::string, std::less<>>;

// Fresh copies of the built-in catalogues: callers may change what they get.
Catalogue FRENCH();
Catalogue ENGLISH();

// The keys of the French catalogue: the keys every catalogue must provide.
const CatalogueKeys& LINUX_UI_KEYS();

// Start-up check: throws RuntimeError "French and English Linux catalogues differ" when the
// built-in catalogues do not have the same key set. Run once before the command line is read;
// it compares the built-in key tables without building the catalogues.
void check_builtin_catalogues();
// The comparison behind it, for any two catalogues.
void require_same_keys(const Catalogue& french, const Catalogue& english);

// The host name of the cloud service shown by "destination.cloud-pending", taken from the
// build's cloud address (e.g. "realtime.example.org" of "wss://realtime.example.org/v1/x").
std::string cloud_host_of(std::string_view url);

// What a catalogue's data writes where that host goes, since the host is a build setting.
inline constexpr std::string_view CLOUD_HOST_MARKER = "@CLOUD_HOST@";
// Puts `host` in place of every CLOUD_HOST_MARKER of `text`.
void replace_cloud_host_marker(std::string& text, std::string_view host);

}  // namespace parlomo
