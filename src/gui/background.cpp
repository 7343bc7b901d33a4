#include "gui/background.h"

#include <mutex>
#include <thread>

namespace parlomo::gui {

struct Background::Mailbox {
    std::mutex mutex;
    QObject* receiver;
};

Background::Background(QObject* receiver) : _mailbox(std::make_shared<Mailbox>()) { _mailbox->receiver = receiver; }

Background::~Background() {
    // Under the lock: a thread that is posting finishes before the receiver can go, and Qt
    // drops a posted call whose receiver is deleted before it runs.
    std::lock_guard lock(_mailbox->mutex);
    _mailbox->receiver = nullptr;
}

void Background::run(Work work) {
    std::thread([mailbox = _mailbox, work = std::move(work)] {
        Then then;
        try {
            then = work();
        } catch (...) {
            return;  // work reports its own errors; nothing may escape a thread
        }
        if (!then) return;
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->receiver) QMetaObject::invokeMethod(mailbox->receiver, std::move(then), Qt::QueuedConnection);
    }).detach();
}

}  // namespace parlomo::gui
