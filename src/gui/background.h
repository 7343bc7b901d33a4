// Work that may wait on the dictation service or on a child program runs off the GUI thread,
// and its outcome comes back to the GUI thread: the window follows the user whatever the
// service does.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace parlomo::gui {

class Background {
public:
    // What runs on the GUI thread once the work is done.
    using Then = std::function<void()>;
    // Runs on a thread of its own; must catch its own errors and hand back what to do next.
    using Work = std::function<Then()>;

    // Outcomes are delivered as queued calls on `receiver`, which must live on the GUI thread.
    explicit Background(QObject* receiver);
    // Outcomes still to come are dropped. Nothing waits for the threads: a service that never
    // answers keeps its thread only until the client's own time-outs end the request.
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Starts `work` at once on a new thread. A thread that cannot be made raises its error here.
    void run(Work work);

private:
    struct Mailbox;
    // Shared with every thread, which may outlive the receiver and this object.
    std::shared_ptr<Mailbox> _mailbox;
};

}  // namespace parlomo::gui
