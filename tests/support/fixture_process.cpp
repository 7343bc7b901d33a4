/*
 * Runs a Python fixture as a child with piped standard input and output and turns its output into
 * lines. A reader thread, started before anything is read, splits the output into `_lines` under
 * `_lock` and signals `_changed`. `read_line` and `expect_json` take lines from the front of that
 * queue, so every line is handed out once. The constructor takes the first line, which must be the
 * port line.
 */
#include "support/fixture_process.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace parlomo::testing {

std::string fixture_path(const std::string& name) { return std::string(PARLOMO_FIXTURES_DIR) + "/" + name; }

std::string connect_header(const Json& connect, const std::string& name) {
    for (const auto& pair : connect["headers"]) {
        std::string key = pair[0].get<std::string>();
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        // Only the header's name is lowered, so `name` must already be in lower case to match; the
        // first matching pair wins.
        if (key == name) return pair[1].get<std::string>();
    }
    return "<absent>";
}

FixtureProcess::FixtureProcess(const std::string& script, const std::vector<std::string>& args,
                               std::chrono::milliseconds startup) {
    process::Options options;
    options.argv = {"/usr/bin/python3", "-u", fixture_path(script)};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.in = process::Stdio::Pipe;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Inherit;  // tracebacks show in the test's output
    _child = process::Child::spawn(options);
    _reader = std::thread([this] { drain(); });
    auto line = read_line(startup);
    if (!line || line->rfind("PORT ", 0) != 0) {
        // Killing the child closes its end of the pipe, which ends `drain`; without this the join
        // below would block.
        _child.kill_and_reap();
        _reader.join();
        throw std::runtime_error("fixture " + script + " did not report its port" + (line ? ": " + *line : ""));
    }
    // "PORT 8765" gives "8765" after its five-character prefix, so 8765.
    _port = std::stoi(line->substr(5));
}

FixtureProcess::~FixtureProcess() {
    _child.kill_and_reap();  // its end of the pipe closes, which ends the output thread
    if (_reader.joinable()) _reader.join();
}

void FixtureProcess::drain() {
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(_child.stdout_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(_lock);
        // At end of output or on a read error, output left without a line feed still becomes a
        // last line, and `_ended` wakes any waiting reader.
        if (n <= 0) {
            if (!pending.empty()) _lines.push_back(pending);
            _ended = true;
            _changed.notify_all();
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        // A buffer holding "a\nb" yields the line "a" and keeps "b" until its line feed arrives.
        while ((newline = pending.find('\n')) != std::string::npos) {
            _lines.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
        _changed.notify_all();
    }
}

std::optional<std::string> FixtureProcess::read_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_lock);
    _changed.wait_for(lock, timeout, [this] { return !_lines.empty() || _ended; });
    // Lines queued before the end are still handed out after `_ended` is set; only an empty queue
    // gives no value.
    if (_lines.empty()) return std::nullopt;
    std::string line = std::move(_lines.front());
    _lines.pop_front();
    return line;
}

Json FixtureProcess::expect_json(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline already passed becomes a wait of zero, so lines already queued are still
        // checked; lines skipped here are gone for later reads.
        auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) throw std::runtime_error("fixture printed no " + prefix + " line in time");
        if (line->rfind(prefix + " ", 0) == 0) return Json::parse(line->substr(prefix.size() + 1));
    }
}

void FixtureProcess::send_line(const std::string& line) { _child.write_stdin(line + "\n"); }

std::optional<int> FixtureProcess::wait(std::chrono::milliseconds timeout) { return _child.wait_for(timeout); }

}  // namespace parlomo::testing
