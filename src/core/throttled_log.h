// The log as seen by a source of lines that this system does not control, such as a child
// program's output. A child that writes endless lines would otherwise fill the log at the
// speed of the disk and rotate the whole diagnostic history away within a second. Within each
// period (a second) at most `lines` lines and `bytes` bytes of them pass; the rest are counted
// and left out, and one line, "<source>: <n> lines left out of the log", reports them once
// the period is over: before the next line that passes, when the reader calls report_due_lines
// at the time that report_due names, or at the end of the source (flush).
//
// Safe from any thread: the two readers of one child share one. The sink is never called
// under the internal lock; whatever it raises passes to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace parlomo {

class ThrottledLog {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const std::string& line)>;
    struct Limits {
        size_t lines = 200;
        size_t bytes = 256 * 1024;
        Clock::duration period = std::chrono::seconds(1);
    };

    ThrottledLog(Sink sink, std::string source, Limits limits);
    ThrottledLog(Sink sink, std::string source) : ThrottledLog(std::move(sink), std::move(source), Limits{}) {}

    // Logs `line` when this period has room for it; otherwise counts it as left out.
    void log(const std::string& line);
    // When the lines left out so far are due to be reported; nothing while there are none.
    std::optional<Clock::time_point> report_due() const;
    // Reports the lines left out in a period that is over.
    void report_due_lines();
    // Reports every line left out so far: the source has ended.
    void flush();

private:
    // Starts a new period when the current one is over; the text reporting what the old one
    // left out, if anything.
    std::optional<std::string> roll_locked(Clock::time_point now);
    std::string report_text(size_t left_out) const;

    const Sink _sink;
    const std::string _source;
    const Limits _limits;
    mutable std::mutex _lock;
    std::optional<Clock::time_point> _period_start;
    size_t _lines = 0;
    size_t _bytes = 0;
    size_t _left_out = 0;
};

// For the reader of a child's output: returns once `fd` has data or its end to read. While
// `log` holds lines left out, it wakes when they are due and reports them (a report that the
// log refuses is lost), so a child that floods and then falls silent is reported at once.
void wait_readable_reporting(int fd, ThrottledLog& log) noexcept;

}  // namespace parlomo
