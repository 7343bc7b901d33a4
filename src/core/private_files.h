// Keeping the user's data private to the user: directories of mode 0700, regular files of
// mode 0600, never a symbolic link or an entry of another type in their place, and
// replacements that a reader sees whole or not at all. Nothing here holds state or a lock,
// and no open file is handed out.
//
// Every path may begin with "~" (or "~name"), expanded first; the functions that return a
// path return the expanded one. A symbolic link or an entry of the wrong type is refused
// with an IOError without error number ("Répertoire privé Parlomo invalide : <path>" or
// "Fichier privé Parlomo invalide : <path>"); operating-system failures come through as
// IOError with their errno (not_found() and already_exists() tell the two common ones).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace parlomo {

inline constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Creates the directory (missing parents keep the default mode) or verifies it, and leaves
// it with mode exactly 0700.
std::filesystem::path ensure_private_directory(const std::filesystem::path& path);

// Makes the parent directory private, then creates the file empty (`create` true) or
// requires it (`create` false: a missing file raises the not-found IOError), and leaves it
// a regular file of mode exactly 0600.
std::filesystem::path ensure_private_regular_file(const std::filesystem::path& path, bool create);

// The file rule applied to a database file (`create` as above) and to the side files the
// database engine keeps beside it ("-journal", "-wal", "-shm"), which are never created.
void _secure_database_family(const std::filesystem::path& path, bool create);

// The whole text of an existing private file (verified and forced to 0600 first), strict
// UTF-8 (DecodeError otherwise), with CR LF and lone CR line ends turned into LF.
std::string read_private_text(const std::filesystem::path& path);

// Replaces the file's content with `content` (UTF-8, written unchanged) through a synced
// temporary file ".<name>.<random>.tmp" in the same directory and one atomic rename. After
// any failure before the rename the target is unchanged and no temporary file remains.
void write_private_text_atomic(const std::filesystem::path& path, std::string_view content);

// Writes `content` to a new temporary file ".<name>.<random>.tmp" beside `path` (created
// exclusively, never through a link, mode 0600), synced and closed, and returns its path for
// the caller to put in place. After a failure no temporary file remains.
std::filesystem::path write_private_temporary(const std::filesystem::path& path, std::string_view content);

// `length` random characters from the lowercase letters, the digits and "_", for names of
// temporary files that are then created exclusively.
std::string random_name_part(size_t length);

}  // namespace parlomo
