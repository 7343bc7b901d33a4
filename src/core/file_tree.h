// Removing directory trees that may hold anything, symbolic links included.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace parlomo {

// Removes the directory tree at `path` without ever following a symbolic link: a `path` that
// is itself a link, or not a directory, is left alone; links inside are removed as links.
// Entries whose path relative to `path` ("a/b", "/" separated, no "." or empty parts) is in
// `spare` stay, and so do the directories that lead to them. Every error is ignored: what
// cannot be removed stays.
void remove_tree(const std::filesystem::path& path, const std::set<std::string>& spare = {});

// The same without spared entries, for removals that must not fail unnoticed: the first
// entry that cannot be removed raises its IOError (what has vanished meanwhile is no error),
// and so does a `path` that is a link or no directory.
void remove_tree_checked(const std::filesystem::path& path);

}  // namespace parlomo
