// The interface catalogues that the build wrote beside the program, for tests that read them
// through the real search: a test runs from its own directory, not from the program's, so it
// hands the Translator a repository root whose catalogue directories are the build tree's.
#pragma once

#include <filesystem>

#include "support/temp_dir.h"

namespace parlomo::testing {

// Lays out `dir`/repository with its two catalogue directories linked to the build tree's
// resources/windows-locales and resources/mac-locales, and returns that root.
inline std::filesystem::path build_tree_catalogues(const TempDir& dir) {
    namespace fs = std::filesystem;
    const fs::path resources = fs::path(PARLOMO_EXECUTABLE).parent_path() / "resources";
    const fs::path root = dir / "repository";
    fs::create_directories(root / "assets");
    fs::create_directories(root / "client-mac/Sources/ParlomoCore/Resources");
    fs::create_directory_symlink(resources / "windows-locales", root / "assets/localization");
    fs::create_directory_symlink(resources / "mac-locales", root / "client-mac/Sources/ParlomoCore/Resources/locales");
    return root;
}

}  // namespace parlomo::testing
