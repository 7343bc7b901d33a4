// The Unix-domain stream sockets of the control channel, seen from the service's side:
// the probe that tells a live service from a stale socket file, the listening socket and
// one accepted connection with its bounded receive and send.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor_io.h"

namespace parlomo::service {

enum class ProbeResult { Listening, Stale };

// Connects to an existing socket file and sends nothing. Listening: a process accepted the
// connection. Stale: the connection was refused or the file has gone. Any other failure
// (the time-out included) raises.
ProbeResult probe_socket(const std::string& path, std::chrono::milliseconds timeout);

// A descriptor that polls as readable from the first `raise`, from any thread, on: a wait
// for clients that also watches it ends as soon as there is a reason to stop.
class WakeUp {
public:
    WakeUp();
    void raise() noexcept;
    int fd() const { return _fd.get(); }

private:
    Descriptor _fd;
};

class UnixListener {
public:
    // Binds `path` (which must not exist), sets the file's mode to 0600 and listens.
    UnixListener(const std::string& path, int backlog);

    // Waits for a client for as long as it takes, without waking up in between. nullopt
    // when one of the `wake` descriptors became readable first (negative ones are ignored),
    // or when a signal interrupted the wait, so the caller can look at what it meant.
    std::optional<Descriptor> accept(std::initializer_list<int> wake = {});

    void close() noexcept { _fd.reset(); }

private:
    Descriptor _fd;
};

// One exchange on a connection has one deadline for its receive and its send together, so a
// client that reads its reply a few bytes at a time cannot stretch it.

// One receive of at most `limit` bytes before `deadline`. Raises TimeoutError when the
// client stays silent, IOError on any other failure; an empty result means the client
// closed without sending.
std::string receive_once(int fd, size_t limit, std::chrono::steady_clock::time_point deadline);

// Sends all of `data` before `deadline`; a client that has gone is an IOError, never a
// signal.
void send_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

}  // namespace parlomo::service
