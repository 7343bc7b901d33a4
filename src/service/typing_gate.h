// Typing while the user speaks happens on the engine's reader thread, which may still hand
// over pieces of text after the dictation has ended (its connection outlives the
// dictation). Those pieces belong to no dictation and would land in whatever window has
// the focus by then, so every streamed piece goes through a gate that the dictation closes
// when it ends; closing waits for a piece being typed, so nothing types afterwards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace parlomo::service {

class TypingGate : public std::enable_shared_from_this<TypingGate> {
public:
    using Insert = std::function<void(const std::string& piece)>;

    // The engine's text callback: types each piece with `insert` while the gate is open.
    // What `insert` raises reaches the engine, which then ends its connection.
    std::function<void(const std::string&)> callback(Insert insert) {
        return [gate = shared_from_this(), insert = std::move(insert)](const std::string& piece) {
            std::lock_guard guard(gate->_mutex);
            if (gate->_open) insert(piece);
        };
    }

    // From now on no piece is typed; returns once a piece being typed is done.
    void close() {
        std::lock_guard guard(_mutex);
        _open = false;
    }

private:
    std::mutex _mutex;
    bool _open = true;
};

}  // namespace parlomo::service
