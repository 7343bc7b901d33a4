// First-in first-out, unbounded, safe from any thread: how a reader thread hands what it read
// from a peer (a bridge child's replies, a connection's events) to the thread that waits for
// it. Its producer marks it finished once its source has ended, so that a consumer that finds
// it empty knows that nothing more is coming.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace parlomo {

template <class T>
class LockedQueue {
public:
    void put(T item) {
        {
            std::lock_guard guard(_lock);
            _items.push_back(std::move(item));
        }
        _ready.notify_one();
    }

    // The oldest item, waiting at most `timeout` for one (zero or less: no waiting).
    std::optional<T> take(std::chrono::steady_clock::duration timeout) {
        std::unique_lock guard(_lock);
        if (timeout > std::chrono::steady_clock::duration::zero()) {
            _ready.wait_for(guard, timeout, [this] { return !_items.empty(); });
        }
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    size_t size() const {
        std::lock_guard guard(_lock);
        return _items.size();
    }

    void mark_finished() {
        std::lock_guard guard(_lock);
        _finished = true;
    }
    bool finished() const {
        std::lock_guard guard(_lock);
        return _finished;
    }

private:
    mutable std::mutex _lock;
    std::condition_variable _ready;
    std::deque<T> _items;
    bool _finished = false;
};

}  // namespace parlomo
