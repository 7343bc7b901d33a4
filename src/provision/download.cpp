/*
 * Downloads into "<name>.partial" beside the destination and renames it into place only once its
 * size and SHA-256 digest check out. Fetch carries one HTTPS request: when the response head
 * arrives it either reopens the partial file for appending, after checking the Content-Range start
 * and re-hashing the bytes already held, or truncates it. It then writes and hashes each body
 * piece, reporting progress once per _CHUNK bytes. _download runs one Fetch and, on RangeMismatch,
 * starts over from zero. _download_parts runs _download once per part, joins the parts into the
 * destination's partial file, verifies the result and renames it.
 */
#include "provision/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_status.h"
#include "core/sha256.h"
#include "core/unicode.h"
#include "provision/disk.h"

namespace parlomo::provision {
namespace fs = std::filesystem;
namespace {

// O_CLOEXEC keeps these descriptors out of any program this process later executes.
int open_or_throw(const fs::path& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) throw_errno(path.string());
    return fd;
}

// Feeds `digest` with the first `length` bytes of the open file, in blocks of _CHUNK.
// Returns how many bytes there were (fewer at the end of the file).
std::int64_t hash_descriptor(int fd, const fs::path& path, Sha256& digest, std::int64_t length = -1) {
    std::vector<char> block(_CHUNK);
    std::int64_t total = 0;
    // A negative length means reading to the end of the file.
    while (length < 0 || total < length) {
        size_t want = block.size();
        // For example, with length 10 and total 4, at most 6 more bytes are asked for, so a block
        // never reads past the requested prefix.
        if (length >= 0 && static_cast<std::int64_t>(want) > length - total) want = static_cast<size_t>(length - total);
        const ssize_t n = ::read(fd, block.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path.string());
        }
        if (n == 0) break;
        digest.update(block.data(), static_cast<size_t>(n));
        total += n;
    }
    return total;
}

// The bytes a partial file holds. Anything at its name that is not a regular file (a link
// planted there, say) is removed rather than written through.
std::int64_t held_bytes(const fs::path& partial) {
    const auto st = file_status(partial, false);
    if (!st) return 0;
    if (S_ISREG(st->st_mode)) return st->st_size;
    disk::remove_file(partial);
    return 0;
}

// The answer to a range request did not start at the bytes held.
struct RangeMismatch {};

// One request's worth of a download into the partial file.
class Fetch {
public:
    // _size_message and _on_progress are kept as references, so the caller's strings and callback
    // must outlive the Fetch; the locals of _download do.
    Fetch(const fs::path& partial, std::int64_t have, std::int64_t expected_bytes, const std::string& size_message,
          const ProgressFn& on_progress)
        : _partial(partial),
          _have(have),
          _expected(expected_bytes),
          _size_message(size_message),
          _on_progress(on_progress) {}

    void run(const std::string& url, const HttpsOptions& options) {
        // The Range request is made only when bytes are already held; the client calls start once
        // with the head, then take for each piece of the body.
        https_get(
            url, _have > 0 ? std::optional(_have) : std::nullopt, [this](const ResponseHead& head) { start(head); },
            [this](const char* data, size_t size) { take(data, size); }, options);
        // A final short block never reaches _CHUNK, so it is reported here, and that report also
        // applies the oversize check.
        if (_since_report > 0) report();
        _file.close_checked(_partial);
    }

    std::int64_t written() const { return _written; }
    std::string hex_digest() { return _digest.hex_digest(); }

private:
    void start(const ResponseHead& head) {
        // An answer of 200 to a range request is not a resume: it takes the else branch and
        // truncates the file, so the host's full body replaces what was held.
        const bool resumed = _have > 0 && head.status == 206;
        if (resumed) {
            // A host that answers from elsewhere than the bytes held would splice two
            // different stretches of the file together.
            if (_range_start(head.content_range) != _have) throw RangeMismatch{};
            _file.reset(open_or_throw(_partial, O_WRONLY | O_APPEND | O_NOFOLLOW));
            Descriptor held(open_or_throw(_partial, O_RDONLY | O_NOFOLLOW));
            // The digest must cover the whole file, so the held prefix is hashed again before new
            // bytes are appended; with _have 1000, exactly 1000 bytes must be read back.
            _written = hash_descriptor(held.get(), _partial, _digest, _have);
            if (_written != _have) throw RangeMismatch{};  // the file shrank under us
        } else {
            // O_NOFOLLOW makes open fail rather than write through a link planted at the partial
            // file's name.
            _file.reset(open_or_throw(_partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
            _written = 0;
        }
    }

    // Each piece goes to disk as it arrives, so that an interruption, a kill included, loses
    // nothing that came; progress is reported once per block of _CHUNK bytes.
    void take(const char* data, size_t size) {
        while (size > 0) {
            // Each part is capped so that _since_report lands exactly on _CHUNK: with 100 bytes
            // left before the next report and 250 arriving, 100 are written, a report is made,
            // then the remaining 150 are written.
            const size_t part = std::min(_CHUNK - _since_report, size);
            write_all(_file.get(), std::string_view(data, part), _partial.string());
            _digest.update(data, part);
            _written += static_cast<std::int64_t>(part);
            _since_report += part;
            data += part;
            size -= part;
            // The size limit is checked only at reports, so an oversized body is caught at most
            // one block after it passes expected_bytes.
            if (_since_report == _CHUNK) report();
        }
    }

    void report() {
        _since_report = 0;
        if (_on_progress) _on_progress(_written, _expected);
        // A host that sends more than the file holds is not followed any further: the file
        // is wrong already, and the disk is not its to fill.
        if (_written > _expected) throw IOError(_size_message);
    }

    fs::path _partial;
    std::int64_t _have;
    std::int64_t _expected;
    const std::string& _size_message;
    const ProgressFn& _on_progress;
    Descriptor _file;
    size_t _since_report = 0;
    std::int64_t _written = 0;
    Sha256 _digest;
};

std::string part_suffix(size_t index) {
    char buffer[32];
    // Index 7 gives ".part007"; indexes past 999 simply take more digits.
    std::snprintf(buffer, sizeof buffer, ".part%03zu", index);
    return buffer;
}

std::int64_t integer_field(const Json& record, const char* key) {
    if (!record.is_object() || !record.contains(key)) {
        throw ValueError(std::string("Champ absent du manifeste : ") + key);
    }
    const Json& value = record[key];
    if (!value.is_number_integer()) throw ValueError(std::string("Champ invalide dans le manifeste : ") + key);
    // An unsigned value above INT64_MAX would wrap in get<int64_t>, so it is rejected first.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw ValueError(std::string("Champ invalide dans le manifeste : ") + key);
    }
    return value.get<std::int64_t>();
}

std::string text_field(const Json& record, const char* key, bool required) {
    if (!record.is_object() || !record.contains(key)) {
        if (required) throw ValueError(std::string("Champ absent du manifeste : ") + key);
        return {};
    }
    const Json& value = record[key];
    if (!value.is_string()) throw ValueError(std::string("Champ invalide dans le manifeste : ") + key);
    return value.get<std::string>();
}

void put_in_place(const fs::path& from, const fs::path& dest) {
    // One rename replaces the destination at once: it never goes missing meanwhile.
    if (::rename(from.c_str(), dest.c_str()) != 0) throw_errno(dest.string());
}

}  // namespace

std::optional<std::int64_t> _range_start(const std::optional<std::string>& content_range) {
    if (!content_range) return std::nullopt;
    const std::string& text = *content_range;
    if (text.size() < 6 || unicode::to_lower(text.substr(0, 5)) != "bytes" || text[5] != ' ') return std::nullopt;
    size_t at = 6;
    while (at < text.size() && text[at] == ' ') ++at;
    std::int64_t start = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        // This bound stops before start * 10 + 9 can overflow int64, returning nothing instead.
        if (start > (INT64_MAX - 9) / 10) return std::nullopt;
        start = start * 10 + (text[at] - '0');
    }
    // "bytes 10-99/100" reads the digits "10", stops at '-' and yields 10; a missing '-' after the
    // digits yields nothing.
    if (digits == 0 || at >= text.size() || text[at] != '-') return std::nullopt;
    return start;
}

std::string _sha256(const fs::path& path) {
    Descriptor file(open_or_throw(path, O_RDONLY));
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    hash_descriptor(file.get(), path, digest);
    return digest.hex_digest();
}

bool _digest_matches(const std::string& actual, const std::string& expected) {
    if (expected.empty()) return true;
    return unicode::to_lower(actual) == unicode::to_lower(unicode::trim(expected));
}

bool _hash_matches(const fs::path& path, const std::string& expected) {
    if (expected.empty()) return true;
    return _digest_matches(_sha256(path), expected);
}

// "model.bin" becomes "model.bin.partial".
fs::path _partial_path(const fs::path& dest) { return fs::path(dest.string() + ".partial"); }

void _download(const std::string& url, const fs::path& dest, std::int64_t expected_bytes,
               const std::string& expected_sha, const ProgressFn& on_progress, const HttpsOptions& options) {
    disk::make_directories(dest.parent_path());
    const fs::path partial = _partial_path(dest);
    const std::string name = dest.filename().string();
    const std::string size_message = "Taille inattendue: " + name;
    std::int64_t have = held_bytes(partial);
    // A partial file that already holds the whole size was never verified: start over.
    if (have >= expected_bytes) {
        disk::remove_file(partial);
        have = 0;
    }
    // Kept behind a pointer so that the retry can replace it with a Fetch that starts from zero.
    std::unique_ptr<Fetch> fetch = std::make_unique<Fetch>(partial, have, expected_bytes, size_message, on_progress);
    try {
        fetch->run(url, options);
    } catch (const RangeMismatch&) {
        disk::remove_file(partial);
        fetch = std::make_unique<Fetch>(partial, 0, expected_bytes, size_message, on_progress);
        // With nothing held, the retry never takes the resume branch, so RangeMismatch cannot come
        // up a second time.
        fetch->run(url, options);
    }
    // On a size mismatch the partial file is kept; if it is now too large, the next call's have >=
    // expected_bytes check removes it.
    if (fetch->written() != expected_bytes) throw IOError(size_message);
    if (!_digest_matches(fetch->hex_digest(), expected_sha)) {
        disk::remove_file(partial);
        throw IOError("Empreinte SHA-256 invalide: " + name);
    }
    put_in_place(partial, dest);
}

void _download_parts(const std::string& base_url, const Json& entry, const fs::path& dest,
                     const ProgressFn& on_progress, const HttpsOptions& options) {
    disk::make_directories(dest.parent_path());
    const std::int64_t expected_total = integer_field(entry, "bytes");
    const std::string expected_sha = text_field(entry, "sha256", false);
    // A missing "parts" field gives no parts; the joined file is then empty and must match "bytes"
    // as 0.
    const Json parts = entry.is_object() && entry.contains("parts") ? entry["parts"] : Json::array();
    if (!parts.is_array()) throw ValueError("Champ invalide dans le manifeste : parts");
    const std::string name = dest.filename().string();

    std::int64_t completed = 0;
    std::vector<fs::path> part_paths;
    std::vector<bool> part_has_digest;
    for (size_t index = 0; index < parts.size(); ++index) {
        const Json& part = parts[index];
        // A part's local name comes from its index, not from the manifest's "path", which is used
        // only in the URL.
        const fs::path part_path = fs::path(dest.string() + part_suffix(index));
        part_paths.push_back(part_path);
        const std::string path = text_field(part, "path", true);
        const std::int64_t bytes = integer_field(part, "bytes");
        const std::string sha = text_field(part, "sha256", false);
        part_has_digest.push_back(!sha.empty());

        const auto st = file_status(part_path, true);
        // A part already on disk is reused only if it is a regular file of the listed size and,
        // when it has a digest, that digest matches; without a digest, size alone decides.
        const bool kept = st && S_ISREG(st->st_mode) && st->st_size == bytes && _hash_matches(part_path, sha);
        if (!kept) {
            ProgressFn adapter;
            if (on_progress) {
                const std::int64_t before = completed;
                // The adapter shifts a part's own progress by the bytes of the parts before it; it
                // holds on_progress by reference, which is valid during the _download call.
                adapter = [&on_progress, before, expected_total](std::int64_t done, std::int64_t) {
                    on_progress(before + done, expected_total);
                };
            }
            _download(base_url + "/" + path, part_path, bytes, sha, adapter, options);
        }
        // completed advances by the listed size, which _download has just verified or the
        // kept-part check has confirmed.
        completed += bytes;
        if (on_progress) on_progress(completed, expected_total);
    }

    const fs::path assembled = _partial_path(dest);
    // Anything at that name other than a regular file is removed, and O_NOFOLLOW below refuses a
    // link created afterwards.
    if (auto st = file_status(assembled, false); st && !S_ISREG(st->st_mode)) disk::remove_file(assembled);
    Sha256 digest;
    std::int64_t size = 0;
    {
        // O_TRUNC rebuilds the joined file from the start on every call; nothing of an earlier
        // join is reused.
        Descriptor out(open_or_throw(assembled, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
        std::vector<char> block(_CHUNK);
        for (const fs::path& part_path : part_paths) {
            Descriptor in(open_or_throw(part_path, O_RDONLY));
            for (;;) {
                const ssize_t n = ::read(in.get(), block.data(), block.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw_errno(part_path.string());
                }
                if (n == 0) break;
                write_all(out.get(), std::string_view(block.data(), static_cast<size_t>(n)), assembled.string());
                digest.update(block.data(), static_cast<size_t>(n));
                size += n;
            }
        }
        out.close_checked(assembled);
    }
    // On a size mismatch the joined file and all parts stay where they are.
    if (size != expected_total) throw IOError("Taille reconstituee inattendue: " + name);
    if (!_digest_matches(digest.hex_digest(), expected_sha)) {
        disk::remove_file(assembled);
        // A part without a digest of its own passed on its size alone and may be the wrong
        // one: kept, it would fail the whole file on every later call.
        for (size_t index = 0; index < part_paths.size(); ++index) {
            if (!part_has_digest[index]) disk::remove_file(part_paths[index]);
        }
        throw IOError("Empreinte SHA-256 reconstituee invalide: " + name);
    }
    put_in_place(assembled, dest);
    // The parts are removed only after the rename has put the verified file in place.
    for (const fs::path& part_path : part_paths) disk::remove_file(part_path);
}

}  // namespace parlomo::provision
