// What the history window's tests and benchmark share: a history database in a scratch data
// directory, filled straight through SQLite (hundreds of rows in one transaction) with a
// retained WAV file per dictation where asked, and a second process that holds the database.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "history/linux_history.h"
#include "support/temp_dir.h"

namespace parlomo::testing {

namespace fs = std::filesystem;

struct Dictation {
    Dictation() = default;
    Dictation(std::int64_t created_at_ms_, std::string text_, std::string language_ = "fr-FR",
              std::string audio_path_ = "", std::int64_t duration_ms_ = 1500)
        : created_at_ms(created_at_ms_),
          text(std::move(text_)),
          language(std::move(language_)),
          audio_path(std::move(audio_path_)),
          duration_ms(duration_ms_) {}

    std::int64_t created_at_ms = 0;
    std::string text;
    std::string language = "fr-FR";
    std::string audio_path;  // "" when no audio was kept
    std::int64_t duration_ms = 1500;
};

// Every value bound, as the store does: the texts hold quotes, line feeds and anything else.
inline void insert_dictations(const fs::path& database, const std::vector<Dictation>& rows) {
    sqlite3* db = nullptr;
    auto check = [&db](int rc, const char* what) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE) {
            std::string message = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
            throw std::runtime_error(message);
        }
    };
    check(sqlite3_open(database.c_str(), &db), "open");
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* insert = nullptr;
    try {
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO dictations (created_at_ms, language, duration_ms, text, audio_path) "
                                 "VALUES (?, ?, ?, ?, ?)",
                                 -1, &insert, nullptr),
              "prepare");
        for (const auto& row : rows) {
            sqlite3_reset(insert);
            sqlite3_bind_int64(insert, 1, row.created_at_ms);
            sqlite3_bind_text(insert, 2, row.language.data(), static_cast<int>(row.language.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 3, row.duration_ms);
            sqlite3_bind_text(insert, 4, row.text.data(), static_cast<int>(row.text.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, row.audio_path.data(), static_cast<int>(row.audio_path.size()),
                              SQLITE_TRANSIENT);
            check(sqlite3_step(insert), "insert");
        }
        sqlite3_finalize(insert);
        insert = nullptr;
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    } catch (...) {
        sqlite3_finalize(insert);
        sqlite3_close_v2(db);
        throw;
    }
    sqlite3_close_v2(db);
}

// A history in a scratch data directory, laid out as the window's profile lays it out: the
// database "history.sqlite3" and the retained audio in "history-audio" beside it.
class HistoryFiles {
public:
    HistoryFiles() { store.count(); }  // the first operation creates the database and its schema

    TempDir dir{"parlomo-history-window"};
    fs::path data = dir / "data";
    fs::path database = data / "history.sqlite3";
    fs::path audio = data / "history-audio";
    history::HistoryStore store{database.string()};

    void add(const std::vector<Dictation>& rows) const { insert_dictations(database, rows); }

    // A retained WAV file named as audio retention names them.
    fs::path wav(int number) const {
        fs::create_directories(audio);
        char name[64];
        std::snprintf(name, sizeof name, "20231115-001320-%016x.wav", static_cast<unsigned>(number));
        fs::path path = audio / name;
        write_file(path, "RIFF....WAVEfmt ");
        return path;
    }

    // `n` dictations one minute apart from `first_ms`, oldest first, each with its own
    // retained WAV file when `with_audio`.
    std::vector<Dictation> numbered(int n, std::int64_t first_ms, const std::function<std::string(int)>& text,
                                    bool with_audio = true) const {
        std::vector<Dictation> rows;
        rows.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            Dictation row;
            row.created_at_ms = first_ms + static_cast<std::int64_t>(i) * 60'000;
            row.text = text(i);
            if (with_audio) row.audio_path = wav(i).string();
            rows.push_back(std::move(row));
        }
        return rows;
    }
};

// Another process on the same database, as the dictation service would be: /usr/bin/python3
// with its own SQLite. `hold` keeps a write transaction open ("write"), or the database
// exclusively, readers shut out too ("exclusive"), until release() or destruction.
class DatabaseHolder {
public:
    DatabaseHolder(const fs::path& database, const std::string& hold) {
        process::Options options;
        options.argv = {PARLOMO_PYTHON, "-c", SCRIPT, database.string(), hold};
        options.in = process::Stdio::Pipe;
        options.out = process::Stdio::Pipe;
        _child = process::Child::spawn(options);
        std::string line;
        char c = 0;
        while (::read(_child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
        if (line != "held") throw std::runtime_error("the holder did not take the database: " + line);
    }
    ~DatabaseHolder() { release(); }

    void release() {
        if (!_child.valid() || _child.returncode()) return;
        _child.close_stdin();
        _child.wait();
    }

private:
    static constexpr const char* SCRIPT =
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)\n"
        "if sys.argv[2] == 'exclusive':\n"
        "    db.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
        "db.execute('BEGIN IMMEDIATE')\n"
        "db.execute(\"INSERT INTO dictations (created_at_ms, language, duration_ms, text) VALUES (0, 'fr-FR', 0, 'x')\")\n"
        "if sys.argv[2] == 'exclusive':\n"
        "    db.execute('COMMIT')\n"
        "print('held', flush=True)\n"
        "sys.stdin.read()\n"
        "if db.in_transaction:\n"
        "    db.execute('ROLLBACK')\n";
    process::Child _child;
};

}  // namespace parlomo::testing
