#include "history/linux_history.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/unicode.h"

namespace parlomo::history {

namespace fs = std::filesystem;

void SqliteCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

namespace {

[[noreturn]] void fail(sqlite3* db, int rc) {
    if (db == nullptr) throw DatabaseError(sqlite3_errstr(rc), rc);
    throw DatabaseError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

void exec(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(db, rc);
}

// One prepared statement; every value reaches SQLite through a positional parameter.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : _db(db) {
        int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &_stmt, nullptr);
        if (rc != SQLITE_OK) fail(db, rc);
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(std::int64_t value) {
        check(sqlite3_bind_int64(_stmt, ++_next, value));
        return *this;
    }
    Statement& bind(std::string_view value) {
        check(sqlite3_bind_text64(_stmt, ++_next, value.data(), value.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
        return *this;
    }

    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(_db, rc);
    }

    std::int64_t integer(int column) const { return sqlite3_column_int64(_stmt, column); }
    std::string text(int column) const {
        auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
        if (data == nullptr) return {};
        return std::string(data, static_cast<size_t>(sqlite3_column_bytes(_stmt, column)));
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail(_db, rc);
    }
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
    int _next = 0;
};

// A write transaction that takes the write lock at its start, so that waiting for another
// writer goes through the busy time-out; a deferred transaction that already read could
// instead fail at once with "database is locked" when it tries to write. Rolled back
// unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3* db) : _db(db) { exec(db, "BEGIN IMMEDIATE"); }
    ~WriteTransaction() {
        if (!_done) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit() {
        exec(_db, "COMMIT");
        _done = true;
    }

private:
    sqlite3* _db;
    bool _done = false;
};

// SQLite reads a name that begins with "file:" as a URI; a relative path is therefore
// anchored with "./" so a database file name is always just a file name.
std::string sqlite_file_name(const std::string& path) {
    if (!path.empty() && path.front() != '/') return "./" + path;
    return path;
}

const char* const SELECT_ROWS =
    "SELECT id, created_at_ms, language, duration_ms, text, audio_path FROM dictations";
const char* const SEARCH_FILTER =
    " WHERE instr(lower(text), lower(?)) > 0 OR instr(lower(language), lower(?)) > 0";

std::string normalized_search(std::optional<std::string_view> search) {
    return search ? unicode::trim(*search) : std::string();
}

void remove_existing_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw_errno(path);
}

std::string default_audio_directory(const std::string& database) {
    return (fs::path(database).parent_path() / "history-audio").string();
}

// Components of a path, ignoring the empty one that a trailing slash leaves.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
}

}  // namespace

HistoryStore::HistoryStore(const std::string& path_, const std::string& audio_directory_,
                           RemoveFile remove_file)
    : path(expand_user(path_).string()),
      audio_directory(audio_directory_.empty() ? default_audio_directory(path)
                                               : expand_user(audio_directory_).string()),
      _remove_file(remove_file ? std::move(remove_file) : RemoveFile(remove_existing_file)) {}

Connection HistoryStore::_connect() const {
    _secure_database_family(path, true);
    sqlite3* raw = nullptr;
    // Not SQLITE_OPEN_NOFOLLOW: it also refuses a link anywhere above the file (a home folder
    // reached through a link), while the check above already refuses a link at the file.
    int rc = sqlite3_open_v2(sqlite_file_name(path).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) fail(raw, rc);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    exec(raw, "PRAGMA journal_mode=WAL");
    exec(raw, SCHEMA);
    // The write-ahead log has just created its side files with the process's umask.
    _secure_database_family(path, false);
    return db;
}

std::int64_t HistoryStore::add(std::string_view text, std::string_view language, std::int64_t duration_ms,
                               std::string_view audio_path) const {
    auto db = _connect();
    WriteTransaction transaction(db.get());
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    Statement insert(db.get(),
                     "INSERT INTO dictations (created_at_ms, language, duration_ms, text, audio_path) "
                     "VALUES (?, ?, ?, ?, ?)");
    insert.bind(static_cast<std::int64_t>(now))
        .bind(language)
        .bind(std::max<std::int64_t>(duration_ms, 0))
        .bind(std::string_view(unicode::trim(text)))
        .bind(audio_path);
    insert.step();
    std::int64_t id = sqlite3_last_insert_rowid(db.get());
    transaction.commit();
    return id;
}

std::vector<HistoryRow> HistoryStore::query(std::optional<std::string_view> search,
                                            std::optional<long long> limit) const {
    std::string needle = normalized_search(search);
    std::optional<long long> clamped;
    if (limit) clamped = std::clamp(*limit, MIN_QUERY_LIMIT, MAX_QUERY_LIMIT);

    std::string sql = SELECT_ROWS;
    if (!needle.empty()) sql += SEARCH_FILTER;
    sql += " ORDER BY created_at_ms DESC, id DESC";
    if (clamped) sql += " LIMIT ?";

    auto db = _connect();
    Statement select(db.get(), sql);
    if (!needle.empty()) select.bind(std::string_view(needle)).bind(std::string_view(needle));
    if (clamped) select.bind(static_cast<std::int64_t>(*clamped));
    std::vector<HistoryRow> rows;
    while (select.step()) {
        rows.push_back(HistoryRow{select.integer(0), select.integer(1), select.text(2), select.integer(3),
                                  select.text(4), select.text(5)});
    }
    return rows;
}

std::vector<HistoryRow> HistoryStore::recent(long long limit, std::optional<std::string_view> search) const {
    return query(search, limit);
}

std::int64_t HistoryStore::count(std::optional<std::string_view> search) const {
    std::string needle = normalized_search(search);
    std::string sql = "SELECT COUNT(*) FROM dictations";
    if (!needle.empty()) sql += SEARCH_FILTER;
    auto db = _connect();
    Statement select(db.get(), sql);
    if (!needle.empty()) select.bind(std::string_view(needle)).bind(std::string_view(needle));
    return select.step() ? select.integer(0) : 0;
}

std::optional<std::string> HistoryStore::_managed_audio_file(std::optional<std::string_view> raw_path) const {
    std::string text = raw_path ? unicode::trim(*raw_path) : std::string();
    if (text.empty()) return std::nullopt;
    try {
        fs::path candidate = expand_user(text);
        struct stat info {};
        // A link at the name itself is never followed, not even into the audio directory.
        if (::lstat(candidate.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;

        fs::path root = fs::weakly_canonical(fs::absolute(fs::path(audio_directory)));
        fs::path resolved = fs::canonical(fs::absolute(candidate));

        auto root_parts = components(root);
        auto resolved_parts = components(resolved);
        // Strictly inside: the root's components are a proper prefix of the file's.
        if (resolved_parts.size() <= root_parts.size()) return std::nullopt;
        if (!std::equal(root_parts.begin(), root_parts.end(), resolved_parts.begin())) return std::nullopt;

        std::string name = resolved.filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
        if (unicode::casefold(std::string_view(name).substr(dot)) != ".wav") return std::nullopt;

        if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
        return resolved.string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool HistoryStore::discard_audio(std::optional<std::string_view> raw_path) const {
    auto managed = _managed_audio_file(raw_path);
    if (!managed) return false;
    _remove_file(*managed);
    return true;
}

bool HistoryStore::delete_(std::int64_t identifier) const {
    auto db = _connect();
    std::string audio_path;
    {
        Statement select(db.get(), "SELECT audio_path FROM dictations WHERE id = ?");
        select.bind(identifier);
        if (!select.step()) return false;
        audio_path = select.text(0);
    }
    // The file goes first: when its removal fails the row stays, so the user can try again.
    discard_audio(audio_path);
    WriteTransaction transaction(db.get());
    Statement remove(db.get(), "DELETE FROM dictations WHERE id = ?");
    remove.bind(identifier).step();
    bool deleted = sqlite3_changes64(db.get()) > 0;
    transaction.commit();
    return deleted;
}

bool is_recording_name(std::string_view name) {
    // 8 digits, "-", 6 digits, "-", 16 lowercase hexadecimal digits, ".wav": 36 characters.
    if (name.size() != 36 || !name.ends_with(".wav")) return false;
    for (size_t i = 0; i < 32; ++i) {
        const char c = name[i];
        if (i == 8 || i == 15) {
            if (c != '-') return false;
        } else if (i < 15) {
            if (c < '0' || c > '9') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> HistoryStore::_recordings() const {
    std::vector<std::string> found;
    struct stat info {};
    // A link in the directory's place is not followed.
    if (::lstat(audio_directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return found;
    std::error_code ec;
    for (fs::directory_iterator it(audio_directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_recording_name(it->path().filename().string())) continue;
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        found.push_back(it->path().string());
    }
    if (ec) throw_errno(audio_directory, ec.value());
    std::sort(found.begin(), found.end());
    return found;
}

std::int64_t HistoryStore::discard_unnamed_recordings() const {
    const std::vector<std::string> recordings = _recordings();
    if (recordings.empty()) return 0;
    // A recording's name (time and random hex) is its own: a row names it by that name,
    // whatever directory the row's path gives. A profile moved to another path or restored
    // under another user keeps rows that name the old directory, and their files are kept.
    std::set<std::string> named;
    {
        auto db = _connect();
        Statement select(db.get(), "SELECT audio_path FROM dictations WHERE audio_path <> ''");
        while (select.step()) {
            std::string name = fs::path(unicode::trim(select.text(0))).filename().string();
            if (is_recording_name(name)) named.insert(std::move(name));
        }
    }
    std::int64_t removed = 0;
    for (const std::string& recording : recordings) {
        if (named.contains(fs::path(recording).filename().string())) continue;
        auto managed = _managed_audio_file(recording);
        if (!managed) continue;
        try {
            _remove_file(*managed);
        } catch (const IOError& error) {
            if (error.not_found()) continue;
            throw;
        }
        ++removed;
    }
    return removed;
}

std::int64_t HistoryStore::delete_all() const {
    auto db = _connect();
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
        Statement select(db.get(), "SELECT id, audio_path FROM dictations ORDER BY id");
        while (select.step()) rows.emplace_back(select.integer(0), select.text(1));
    }
    std::int64_t deleted = 0;
    for (const auto& [id, audio_path] : rows) {
        discard_audio(audio_path);
        WriteTransaction transaction(db.get());
        Statement remove(db.get(), "DELETE FROM dictations WHERE id = ?");
        remove.bind(id).step();
        deleted += std::max<std::int64_t>(sqlite3_changes64(db.get()), 0);
        transaction.commit();
    }
    db.reset();
    discard_unnamed_recordings();
    return deleted;
}

}  // namespace parlomo::history
