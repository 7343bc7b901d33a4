/*
 * Finds the server executable, loads or creates the shared access key, and builds the access
 * record from the two. Path lookup and key lookup read the environment through the given EnvLookup
 * and re-check the disk on every call. Key creation reads once without a lock, then reads again
 * under a lock on the data directory before writing. That way, concurrent callers settle on the
 * first key written.
 */
#include "server/server_access.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "core/base64.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/file_status.h"
#include "core/private_files.h"
#include "core/unicode.h"

namespace fs = std::filesystem;

namespace parlomo {
namespace {

// The environment key may be as short as 16 characters, while a stored key needs 32, as the checks
// below show.
const char* const BAD_ENV_TOKEN = "PARLOMO_SERVER_TOKEN doit contenir 16 à 256 caractères sûrs.";
const char* const KEY_BUSY = "La clé d’accès du serveur intégré est en cours de création par un autre processus.";
// Bound on waiting for the directory lock; a timeout is raised again with KEY_BUSY as its text.
constexpr std::chrono::seconds KEY_LOCK_WAIT{5};

bool is_existing_regular_file(const fs::path& path) {
    auto st = file_status(path, true);
    return st && S_ISREG(st->st_mode);
}

// A missing file gives an empty text, which fails the 32-character check, so a new key is made;
// other IO errors propagate. The trim drops the newline that the write below appends.
std::string read_stored_key(const fs::path& file) {
    try {
        return unicode::trim(read_private_text(file));
    } catch (const IOError& error) {
        if (error.not_found()) return {};
        throw;
    }
}

// 32 random bytes from OpenSSL; if RAND_bytes fails, this raises rather than returning any key.
std::string new_key() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("Source aléatoire indisponible.");
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

// An override set in the environment wins even when the path does not exist. A directory there
// gets the executable name appended; anything else is returned as given.
fs::path integrated_server_path(const EnvLookup& env, const fs::path& data_root, const fs::path& program) {
    const std::string configured = unicode::trim(env("PARLOMO_INTEGRATED_SERVER_RUNTIME").value_or(""));
    if (!configured.empty()) {
        const fs::path candidate = expand_user(fs::path(configured), home_directory(env, ::getuid()));
        auto st = file_status(candidate, true);
        if (st && S_ISDIR(st->st_mode)) return candidate / INTEGRATED_SERVER_EXECUTABLE;
        return candidate;
    }

    const fs::path downloaded = data_root / "runtime" / "server" / INTEGRATED_SERVER_EXECUTABLE;
    if (is_existing_regular_file(downloaded)) return downloaded;

    // The copy installed with the application: two levels above the program's directory.
    fs::path ancestor = program.parent_path();
    // Climbs at most two levels and stops at the root. From "/opt/app/bin/parlomo" it climbs from
    // "/opt/app/bin" to "/opt", so the packaged copy is "/opt/server/parlomo-server". From
    // "/bin/parlomo" it reaches "/" at depth 1, and the packaged copy is not looked for.
    int depth = 0;
    while (depth < 2 && ancestor.has_relative_path()) {
        ancestor = ancestor.parent_path();
        ++depth;
    }
    if (depth == 2) {
        const fs::path packaged = ancestor / "server" / INTEGRATED_SERVER_EXECUTABLE;
        if (is_existing_regular_file(packaged)) return packaged;
    }
    // The downloaded path is returned even though it does not exist, so a later install there is
    // found.
    return downloaded;
}

fs::path integrated_server_path() {
    return integrated_server_path(process_environment(), DATA_ROOT, application_executable());
}

bool is_safe_server_token(std::string_view text, size_t min, size_t max) {
    if (text.size() < min || text.size() > max) return false;
    for (char c : text) {
        // Plain ASCII ranges, not locale classes: a space, "+", "/" or "=" makes the text unsafe.
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '~' || c == '-';
        if (!safe) return false;
    }
    return true;
}

std::string load_or_create_integrated_server_token(const EnvLookup& env, const fs::path& data_root) {
    const std::string configured = unicode::trim(env("PARLOMO_SERVER_TOKEN").value_or(""));
    if (!configured.empty()) {
        if (!is_safe_server_token(configured, 16, 256)) throw RuntimeError(BAD_ENV_TOKEN);
        return configured;
    }

    const fs::path file = data_root / INTEGRATED_SERVER_TOKEN_FILE;
    std::string stored = read_stored_key(file);
    // Fast path without the lock, for the usual case of a key already on disk.
    if (is_safe_server_token(stored, 32, 256)) return stored;

    // Another process may be making a key at this very moment: under the lock, the key that
    // it stored wins, so every process ends up with the key that is on disk.
    // The lock is on the (already private) data directory itself.
    std::optional<FileLock> lock;
    try {
        lock.emplace(data_root, KEY_LOCK_WAIT, LockTarget::directory);
    } catch (const TimeoutError&) {
        throw TimeoutError(KEY_BUSY, ETIMEDOUT);
    }
    // Read again under the lock, because a process that held it before may have stored a key while
    // this one waited.
    stored = read_stored_key(file);
    if (is_safe_server_token(stored, 32, 256)) return stored;
    const std::string key = new_key();
    write_private_text_atomic(file, key + "\n");
    return key;
}

std::string load_or_create_integrated_server_token() {
    return load_or_create_integrated_server_token(process_environment(), DATA_ROOT);
}

Json integrated_server_access(int port, const HostProbes& probes, const fs::path& data_root) {
    Json access = Json::object();
    access["url"] = integrated_server_endpoint(port, probes);
    // An empty env member means the process environment, the same rule that HostProbes states.
    access["token"] = load_or_create_integrated_server_token(probes.env ? probes.env : process_environment(), data_root);
    return access;
}

Json integrated_server_access(int port) { return integrated_server_access(port, HostProbes{}, DATA_ROOT); }

}  // namespace parlomo
