// The dictation history: a private SQLite database of finished dictations, the WAV files
// that audio retention kept for them, and the text and CSV exports of its rows.
//
// The service (on its dictation thread) and the window (on its GUI thread) each build their
// own store on the same file. A store holds no connection, cache or lock: every operation
// opens SQLite, does its work and closes it again, so the two processes meet only in the
// database file, under SQLite's own locking (write-ahead log, 5 s busy time-out).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

struct sqlite3;

namespace parlomo::history {

// Both statements can run on every connection; nothing ever alters or drops them.
inline constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS dictations (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    created_at_ms INTEGER NOT NULL,\n"
    "    language TEXT NOT NULL,\n"
    "    duration_ms INTEGER NOT NULL,\n"
    "    text TEXT NOT NULL,\n"
    "    audio_path TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS dictations_created_at ON dictations (created_at_ms DESC);\n";

// How long a statement keeps retrying while another connection holds the database.
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// Bounds of a listing's limit.
inline constexpr long long MIN_QUERY_LIMIT = 1;
inline constexpr long long MAX_QUERY_LIMIT = 5000;
inline constexpr long long RECENT_LIMIT = 500;

inline constexpr const char* DEFAULT_LANGUAGE_TEMPLATE = "Language: {0}";
inline constexpr const char* DEFAULT_AUDIO_TEMPLATE = "Audio: {0}";
inline constexpr const char* DEFAULT_CSV_HEADER = "date;language;duration_ms;audio;text";
inline constexpr int TEXT_EXPORT_SEPARATOR_WIDTH = 72;

// A failure reported by SQLite ("database is locked", a corrupt file, ...), with its
// extended result code.
class DatabaseError : public Error {
public:
    DatabaseError(const std::string& message, int code) : Error(message), _code(code) {}
    int code() const noexcept { return _code; }
    const char* type_name() const noexcept override { return "DatabaseError"; }

private:
    int _code;
};

// One row of a listing, the columns of `dictations` in table order.
struct HistoryRow {
    std::int64_t id = 0;
    std::int64_t created_at_ms = 0;
    std::string language;
    std::int64_t duration_ms = 0;
    std::string text;
    std::string audio_path;  // "" when no audio was kept

    bool operator==(const HistoryRow&) const = default;
};

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept;
};
// An open SQLite connection; closing it is the owner's destruction of the handle.
using Connection = std::unique_ptr<sqlite3, SqliteCloser>;

class HistoryStore {
public:
    using RemoveFile = std::function<void(const std::string& path)>;

    // Records its fields and touches no file. An empty `audio_directory` means
    // "history-audio" beside the database; a null `remove_file` removes the file with
    // unlink(2) and fails when it is already gone.
    explicit HistoryStore(const std::string& path, const std::string& audio_directory = "",
                          RemoveFile remove_file = nullptr);

    const std::string path;             // tilde expanded
    const std::string audio_directory;  // tilde expanded
    const RemoveFile _remove_file;

    // A fresh connection to the secured, WAL-mode database with the schema in place.
    Connection _connect() const;

    // Stores one dictation and returns its id. The text is trimmed, a negative duration
    // stored as 0.
    std::int64_t add(std::string_view text, std::string_view language, std::int64_t duration_ms,
                     std::string_view audio_path = "") const;

    // Rows whose text or language contains `search` (trimmed, ASCII case-insensitive, no
    // pattern characters), newest first. A given limit is clamped into 1..5000.
    std::vector<HistoryRow> query(std::optional<std::string_view> search = std::nullopt,
                                  std::optional<long long> limit = std::nullopt) const;
    std::vector<HistoryRow> recent(long long limit = RECENT_LIMIT,
                                   std::optional<std::string_view> search = std::nullopt) const;
    std::int64_t count(std::optional<std::string_view> search = std::nullopt) const;

    // The fully resolved path when `raw_path` names a managed audio file: a regular
    // "*.wav" file (any case) strictly inside `audio_directory` once links are resolved,
    // and not itself a symbolic link. Never fails.
    std::optional<std::string> _managed_audio_file(std::optional<std::string_view> raw_path) const;
    // Removes a managed audio file through `_remove_file`; false (and nothing touched) when
    // the path names none. Errors of the removal propagate.
    bool discard_audio(std::optional<std::string_view> raw_path) const;

    // The recordings that audio retention finished in `audio_directory`: regular files
    // (never a symbolic link) directly in it, named "YYYYMMDD-HHMMSS-" and 16 lowercase
    // hexadecimal digits, ".wav". Their paths under `audio_directory`; none when it is
    // missing, not a directory, or a link.
    std::vector<std::string> _recordings() const;
    // Removes, through `_remove_file`, every recording that no row names: those that a kill
    // left between the WAV file and its row. A row names a recording by its file name, in
    // whatever directory the row's path lies. Reads the rows only when there is a recording.
    // Returns how many went; a recording gone meanwhile is skipped, other errors propagate.
    std::int64_t discard_unnamed_recordings() const;

    // Deletes one row after discarding its managed audio file; false when no row has that id.
    // (`delete` itself is a keyword.)
    bool delete_(std::int64_t identifier) const;
    // Deletes every row present when it starts, oldest first, each committed on its own,
    // then every recording that no remaining row names (so the user's voice goes too when a
    // row for it was never written); returns how many rows went.
    std::int64_t delete_all() const;
};

// Whether `name` is the name of a finished recording (see HistoryStore::_recordings).
bool is_recording_name(std::string_view name);

// One CSV field: double quotes doubled, a leading = + - @ TAB or CR neutralised with a
// single quote (so spreadsheets do not run it as a formula), then quoted.
std::string _csv(std::string_view value);

// `format` (strftime) of the process's local time at `created_at_ms`, the fraction of the
// second dropped. A time the calendar cannot hold raises ValueError.
std::string local_time_text(std::int64_t created_at_ms, const char* format);

// "%Y-%m-%d %H:%M:%S" in the process's local time, the fraction of the second dropped.
std::string export_timestamp(std::int64_t created_at_ms);

// Readable export: per row its date, language line, audio line (when audio was kept), the
// text, an empty line, 72 hyphens and an empty line; CR LF after every line.
std::string build_text_export(const std::vector<HistoryRow>& rows,
                              std::string_view language_template = DEFAULT_LANGUAGE_TEMPLATE,
                              std::string_view audio_template = DEFAULT_AUDIO_TEMPLATE);

// Semicolon-separated export: the header as given, then date;language;duration;audio;text
// per row, CR LF after every line.
std::string build_csv_export(const std::vector<HistoryRow>& rows,
                             std::string_view header = DEFAULT_CSV_HEADER);

// Writes `content` to the user's chosen `path` (tilde expanded, links resolved so a link
// stays and its target is replaced) as a 0600 file through a synced temporary file and an
// atomic rename. A missing directory is created 0700; an existing one keeps its mode. On
// failure the old target stays as it was and no temporary file is left behind.
void write_export_atomic(const std::string& path, std::string_view content);

}  // namespace parlomo::history
