/*
 * Turns a child's raw output into log lines and retained error lines. capture_output reads a pipe
 * in chunks and feeds each to an OutputLines, which keeps the unterminated rest between calls and
 * returns lines already masked and cleaned. Each line then goes to the ThrottledLog and, when one
 * is given, to a RetainedLines. In a RetainedLines, one mutex guards both the kept lines and the
 * reader count that wait_for_readers waits on.
 */
#include "server/output_capture.h"

#include <unistd.h>

#include <cerrno>

#include "core/unicode.h"

namespace parlomo {

// Matches are taken left to right without overlap, so "aKEYKEYb" with secret "KEY" becomes
// "a******b".
std::string mask_secret(std::string_view text, std::string_view secret) {
    if (secret.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (size_t found; (found = text.find(secret, at)) != std::string_view::npos; at = found + secret.size()) {
        out.append(text.substr(at, found - at));
        out.append(MASKED_KEY);
    }
    out.append(text.substr(at));
    return out;
}

void RetainedLines::clear() {
    std::lock_guard guard(_lock);
    _lines.clear();
}

void RetainedLines::append(std::string_view line) {
    std::string kept = unicode::cut(line, RETAINED_LINE_CHARACTERS);
    std::lock_guard guard(_lock);
    _lines.push_back(std::move(kept));
    while (_lines.size() > RETAINED_ERROR_LINES) _lines.pop_front();
}

std::vector<std::string> RetainedLines::last(size_t count) const {
    std::lock_guard guard(_lock);
    // Clamped at zero: with five lines kept, asking for three gives the last three and asking for
    // ten gives all five.
    const size_t from = _lines.size() > count ? _lines.size() - count : 0;
    return std::vector<std::string>(_lines.begin() + static_cast<std::ptrdiff_t>(from), _lines.end());
}

void RetainedLines::reader_started() {
    std::lock_guard guard(_lock);
    ++_readers;
}

void RetainedLines::reader_ended() {
    {
        std::lock_guard guard(_lock);
        --_readers;
    }
    _readers_changed.notify_all();
}

void RetainedLines::wait_for_readers(std::chrono::milliseconds limit) const {
    std::unique_lock guard(_lock);
    // Returns once no started reader is left or when `limit` elapses, whichever comes first.
    _readers_changed.wait_for(guard, limit, [this] { return _readers <= 0; });
}

void OutputLines::emit(std::string_view raw, std::vector<std::string>& out) const {
    // Drops empty lines, including the one left between the CR and the LF of a CR LF pair, even
    // when the pair is split across two reads.
    if (raw.empty()) return;
    out.push_back(unicode::without_controls(unicode::to_utf8(unicode::to_utf32(mask_secret(raw, _secret)))));
}

std::vector<std::string> OutputLines::feed(std::string_view bytes) {
    std::vector<std::string> out;
    // Pending bytes never hold a CR or LF, so only the newly appended bytes need searching.
    size_t searched = _pending.size();
    _pending.append(bytes);
    bool masked = false;
    while (true) {
        const size_t end = _pending.find_first_of("\r\n", searched);
        if (end != std::string::npos && end <= MAX_OUTPUT_LINE_BYTES) {
            emit(std::string_view(_pending).substr(0, end), out);
            _pending.erase(0, end + 1);
            searched = 0;
            continue;
        }
        // Leaving only here keeps the pending text free of terminators and at most
        // MAX_OUTPUT_LINE_BYTES long.
        if (end == std::string::npos && _pending.size() <= MAX_OUTPUT_LINE_BYTES) break;
        // A line longer than the limit is logged in pieces. Whole keys are masked first; what
        // may be the start of a key stays for the next piece, and no character is split.
        if (!masked) {
            _pending = mask_secret(_pending, _secret);
            masked = true;
            searched = 0;
            continue;
        }
        size_t cut = MAX_OUTPUT_LINE_BYTES;
        // Holding back secret.size() - 1 bytes keeps a partial key for a later round. With 65540
        // pending bytes and a 32-byte key, cut = min(65536, 65509) = 65509.
        if (!_secret.empty()) cut = std::min(cut, _pending.size() - (_secret.size() - 1));
        // Backs off over at most three UTF-8 continuation bytes (10xxxxxx), so the piece ends just
        // before a character's lead byte.
        for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(_pending[cut]) & 0xC0) == 0x80; ++back) {
            --cut;
        }
        emit(std::string_view(_pending).substr(0, cut), out);
        _pending.erase(0, cut);
        // Cleared so the rest is masked again before any further cut; emit masks whatever leaves
        // as a whole line.
        masked = false;
        searched = 0;
    }
    return out;
}

std::vector<std::string> OutputLines::finish() {
    std::vector<std::string> out;
    emit(_pending, out);
    _pending.clear();
    return out;
}

void capture_output(int fd, const std::string& prefix, const std::string& secret,
                    const std::shared_ptr<RetainedLines>& retained, const std::shared_ptr<ThrottledLog>& log) noexcept {
    if (fd < 0) return;
    auto quietly = [](const std::function<void()>& write) {
        try {
            write();
        } catch (...) {
            // The child must go on being drained even when the log cannot be written.
        }
    };
    try {
        OutputLines lines(secret);
        auto deliver = [&](const std::vector<std::string>& complete) {
            for (const auto& line : complete) {
                if (log) quietly([&] { log->log(prefix + line); });
                if (retained) retained->append(line);
            }
        };
        char buffer[65536];
        while (true) {
            if (log) wait_readable_reporting(fd, *log);
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // Interrupted reads are retried. End of stream or any other read error stops the loop,
            // and finish still delivers the unterminated rest.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            deliver(lines.feed(std::string_view(buffer, static_cast<size_t>(n))));
        }
        deliver(lines.finish());
    } catch (...) {
        // Nothing may leave a reader thread; a reader that fails stops reading.
    }
    if (log) quietly([&] { log->flush(); });
    ::close(fd);
}

}  // namespace parlomo
