// The one channel from a dictation's capture thread to its dictation thread: audio blocks,
// an error, and the end marker, which is always the last item. One producer, one consumer,
// unbounded.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

namespace parlomo::service {

struct CaptureItem {
    enum class Kind { Audio, Error, End };
    Kind kind = Kind::End;
    std::string audio;
    std::exception_ptr error;
};

class CaptureQueue {
public:
    void put_audio(std::string block) { put({CaptureItem::Kind::Audio, std::move(block), nullptr}); }
    void put_error(std::exception_ptr error) { put({CaptureItem::Kind::Error, {}, std::move(error)}); }
    void put_end() { put({CaptureItem::Kind::End, {}, nullptr}); }

    // Waits as long as needed for the next item.
    CaptureItem take() {
        std::unique_lock guard(_mutex);
        _ready.wait(guard, [this] { return !_items.empty(); });
        CaptureItem item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    // Items waiting to be taken.
    size_t size() {
        std::lock_guard guard(_mutex);
        return _items.size();
    }

private:
    void put(CaptureItem item) {
        {
            std::lock_guard guard(_mutex);
            _items.push_back(std::move(item));
        }
        _ready.notify_one();
    }

    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<CaptureItem> _items;
};

}  // namespace parlomo::service
