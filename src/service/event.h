// A thread-safe flag that threads set, clear, test and wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace parlomo::service {

class Event {
public:
    void set() {
        {
            std::lock_guard guard(_mutex);
            _set = true;
        }
        _changed.notify_all();
    }
    void clear() {
        std::lock_guard guard(_mutex);
        _set = false;
    }
    bool is_set() const {
        std::lock_guard guard(_mutex);
        return _set;
    }
    // True when the flag is set, at once or within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const {
        std::unique_lock guard(_mutex);
        return _changed.wait_for(guard, timeout, [this] { return _set; });
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    bool _set = false;
};

}  // namespace parlomo::service
