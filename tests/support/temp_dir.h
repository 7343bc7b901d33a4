// A scratch directory for one test, removed with everything in it when the test ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace parlomo::testing {

// Where a test makes the scratch directory of what it runs as another user ("nobody", when
// the tests run as root): TMPDIR when every directory on the way to it lets others search
// it, else /tmp. A private TMPDIR (mode 0700, as libpam-tmpdir makes /tmp/user/0) would stop
// that user before the test's own directory, and so would pass a permission test for the
// wrong reason or fail one that needs the way through.
inline std::filesystem::path temp_root_others_can_reach() {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::canonical(std::filesystem::temp_directory_path(ec), ec);
    if (ec) return "/tmp";
    for (std::filesystem::path at = tmp;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return "/tmp";
        if (at == at.root_path()) return tmp;
    }
}

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "parlomo-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        _path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // Tests may leave read-only or mode-000 directories behind; open them up first.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 _path, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(_path, ec);
    }

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Whole, in one stream copy: a character iterator, in tests compiled without optimisation,
// takes seconds over a build's modules, which the installation tests read again and again.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();  // an empty file inserts nothing, which only marks `content` failed
    return std::move(content).str();
}

inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    return st.st_mode & 07777;
}

}  // namespace parlomo::testing
