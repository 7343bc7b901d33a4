/*
 * Limits the lines of one source per period: log() decides and counts under the mutex,
 * roll_locked() opens the next period and returns the report of the old one, and the sink is
 * called only after the lock is released, so a slow sink holds no other thread.
 */
#include "core/throttled_log.h"

#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <utility>

namespace parlomo {

ThrottledLog::ThrottledLog(Sink sink, std::string source, Limits limits)
    : _sink(std::move(sink)), _source(std::move(source)), _limits(limits) {}

std::string ThrottledLog::report_text(size_t left_out) const {
    // With source "worker" and 3 lines: "worker: 3 lines left out of the log"; a count of 1 gives
    // "line".
    return _source + ": " + std::to_string(left_out) + (left_out == 1 ? " line" : " lines") + " left out of the log";
}

std::optional<std::string> ThrottledLog::roll_locked(Clock::time_point now) {
    // The first call finds no period and starts one, so periods count from the first line, not
    // from construction.
    if (_period_start && now - *_period_start < _limits.period) return std::nullopt;
    _period_start = now;
    _lines = 0;
    _bytes = 0;
    if (_left_out == 0) return std::nullopt;
    std::string text = report_text(_left_out);
    _left_out = 0;
    return text;
}

void ThrottledLog::log(const std::string& line) {
    std::optional<std::string> report;
    bool passes;
    {
        std::lock_guard guard(_lock);
        report = roll_locked(Clock::now());
        // Testing against the room left never adds past the limit: with 256 KiB allowed and 200
        // 000 bytes used, a 70 000-byte line is left out.
        passes = _lines < _limits.lines && line.size() <= _limits.bytes - _bytes;
        if (passes) {
            ++_lines;
            _bytes += line.size();
        } else {
            ++_left_out;
        }
    }
    // The report goes out before the line, so it precedes the lines of the new period.
    if (report) _sink(*report);
    if (passes) _sink(line);
}

std::optional<ThrottledLog::Clock::time_point> ThrottledLog::report_due() const {
    std::lock_guard guard(_lock);
    if (_left_out == 0 || !_period_start) return std::nullopt;
    return *_period_start + _limits.period;
}

void ThrottledLog::report_due_lines() {
    std::optional<std::string> report;
    {
        std::lock_guard guard(_lock);
        report = roll_locked(Clock::now());
    }
    if (report) _sink(*report);
}

void ThrottledLog::flush() {
    std::optional<std::string> report;
    {
        std::lock_guard guard(_lock);
        if (_left_out > 0) report = report_text(_left_out);
        _left_out = 0;
    }
    if (report) _sink(*report);
}

void wait_readable_reporting(int fd, ThrottledLog& log) noexcept {
    using namespace std::chrono;
    while (const auto due = log.report_due()) {
        // Rounding up keeps the poll from waking just before the due time and spinning; the 60000
        // cap keeps the wait within an int.
        const auto left = ceil<milliseconds>(*due - ThrottledLog::Clock::now()).count();
        if (left > 0) {
            pollfd watched{fd, POLLIN, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) return;
            if (ready < 0) continue;
        }
        try {
            // Anything the sink raises is dropped, and the count is already reset, so that report
            // is lost.
            log.report_due_lines();
        } catch (...) {
        }
    }
}

}  // namespace parlomo
