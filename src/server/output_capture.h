// What the supervisor does with a server child's output: every non-empty line goes to the
// log with a prefix, at the log's bounded rate for one child (ThrottledLog: a flood is
// counted, not written), and the last lines of its error stream are kept for the message of a
// failed start. Whatever the child writes is drained: invalid UTF-8 becomes U+FFFD, control
// characters become blanks, a line that never ends is logged in pieces of at most
// MAX_OUTPUT_LINE_BYTES, and the access key is masked wherever it appears, so neither a full
// pipe nor the child's echo can block the child or put the key in the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/throttled_log.h"

namespace parlomo {

inline constexpr size_t MAX_OUTPUT_LINE_BYTES = 65536;
inline constexpr size_t RETAINED_ERROR_LINES = 8;
inline constexpr size_t RETAINED_LINE_CHARACTERS = 1000;
inline constexpr size_t FAILURE_DETAIL_LINES = 3;
// What stands in a line in place of the access key.
inline constexpr std::string_view MASKED_KEY = "***";

using LogFn = std::function<void(const std::string&)>;

// `text` with every occurrence of `secret` replaced by MASKED_KEY (nothing for an empty one).
std::string mask_secret(std::string_view text, std::string_view secret);

// The last error lines of a child, shared by the supervisor and the child's error reader,
// which may outlive it. Its mutex is the supervisor's `_stderr_lock`: a leaf lock.
class RetainedLines {
public:
    void clear();
    // Keeps the line's first RETAINED_LINE_CHARACTERS code points, and the last
    // RETAINED_ERROR_LINES lines.
    void append(std::string_view line);
    // The last `count` lines, oldest first.
    std::vector<std::string> last(size_t count) const;
    // A reader that feeds these lines starts and ends. A child's exit can be seen before its
    // reader has taken the last lines from the pipe; wait_for_readers gives it that moment,
    // bounded, since a grandchild may keep the pipe open.
    void reader_started();
    void reader_ended();
    void wait_for_readers(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex _lock;
    mutable std::condition_variable _readers_changed;
    std::deque<std::string> _lines;
    int _readers = 0;
};

// Cuts a child's output bytes into log lines: a line ends at LF, CR or CR LF; empty lines
// are dropped; each line is masked, repaired and cleaned as above.
class OutputLines {
public:
    explicit OutputLines(std::string secret) : _secret(std::move(secret)) {}
    std::vector<std::string> feed(std::string_view bytes);
    // The unterminated rest once the stream has ended.
    std::vector<std::string> finish();

private:
    void emit(std::string_view raw, std::vector<std::string>& out) const;
    std::string _secret;
    std::string _pending;
};

// The source named in the log's line on the lines of a child that were left out.
inline constexpr const char* SERVER_OUTPUT_SOURCE = "integrated server output";

// The body of one output reader: reads `fd` until it ends and closes it, logging each line
// as `prefix` and the line through `log` (shared by the child's two readers) and, when
// `retained` is given, keeping it there too, whether or not the log took it. Never raises; a
// line the log refuses is dropped and the reading goes on.
void capture_output(int fd, const std::string& prefix, const std::string& secret,
                    const std::shared_ptr<RetainedLines>& retained, const std::shared_ptr<ThrottledLog>& log) noexcept;

}  // namespace parlomo
