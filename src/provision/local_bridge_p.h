// Details of the local bridge's reading, shared with the tests and the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "provision/local_bridge.h"

namespace parlomo::detail {

// Splits a byte stream into lines at LF, CR LF or a lone CR (a CR at the end of one read and
// an LF at the start of the next make one line end). A line longer than `max_line` keeps its
// first `max_line` bytes and is marked cut.
class BridgeLineSplitter {
public:
    using Sink = std::function<void(std::string_view line, bool cut)>;
    explicit BridgeLineSplitter(Sink sink, size_t max_line = MAX_BRIDGE_LINE)
        : _sink(std::move(sink)), _max_line(max_line) {}

    void feed(std::string_view bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (_after_cr) {
                _after_cr = false;
                if (c == '\n') continue;
            }
            if (c == '\n' || c == '\r') {
                _after_cr = c == '\r';
                emit();
                continue;
            }
            // Copy the run of ordinary bytes at once.
            size_t end = bytes.find_first_of("\r\n", i);
            if (end == std::string_view::npos) end = bytes.size();
            append(bytes.substr(i, end - i));
            i = end - 1;
        }
    }

    // The end of the stream: an unfinished last line is still a line.
    void finish() {
        if (!_line.empty() || _cut) emit();
    }

private:
    void append(std::string_view run) {
        const size_t room = _max_line - std::min(_max_line, _line.size());
        if (run.size() > room) _cut = true;
        _line.append(run.substr(0, std::min(room, run.size())));
    }
    void emit() {
        _sink(_line, _cut);
        _line.clear();
        _cut = false;
    }

    Sink _sink;
    const size_t _max_line;
    std::string _line;
    bool _cut = false;
    bool _after_cr = false;
};

}  // namespace parlomo::detail
