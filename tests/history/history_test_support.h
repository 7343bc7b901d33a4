// Temporary directories and small file helpers for the history tests. Their scratch
// directory is named by its resolved path, and their write_file makes missing parents.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace parlomo::history::testing {

namespace fs = std::filesystem;
using parlomo::testing::mode_of;
using parlomo::testing::read_file;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "parlomo-history-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const std::string& name) const { return path / name; }

    fs::path path;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A second, independent SQLite connection, as another process would hold one.
class RawDatabase {
public:
    explicit RawDatabase(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    }
    ~RawDatabase() { sqlite3_close_v2(db); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "sqlite error";
            sqlite3_free(error);
            throw std::runtime_error(message + " in: " + sql);
        }
    }
    // The first column of the first row, as text ("" when there is no row).
    std::string scalar(const std::string& sql) {
        std::string value;
        auto keep = [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] ? values[0] : "";
            return 0;
        };
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), keep, &value, &error) != SQLITE_OK) {
            std::string message = error ? error : "sqlite error";
            sqlite3_free(error);
            throw std::runtime_error(message + " in: " + sql);
        }
        return value;
    }

    sqlite3* db = nullptr;
};

}  // namespace parlomo::history::testing
