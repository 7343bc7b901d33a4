// The WebSocket reader on what a server may send after the handshake: frames of any kind,
// sizes and order. Every message read is text within the size limit; every failure is one
// of the system's errors.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/errors.h"
#include "net/stream.h"
#include "net/websocket.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::signal(SIGPIPE, SIG_IGN);  // as the service: a peer that went away is an error, not a signal
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    ::close(pair[1]);  // everything the server sent is already buffered; then it is gone
    parlomo::net::RawWebSocket socket(std::make_unique<parlomo::net::Stream>(pair[0]),
                                      std::string(reinterpret_cast<const char*>(data), size));
    try {
        for (int messages = 0; messages < 1000; ++messages) {
            auto message = socket.receive_text();
            if (!message) break;
            if (message->size() > parlomo::net::RawWebSocket::_MAX_MESSAGE_BYTES) std::abort();
        }
    } catch (const parlomo::Error&) {
    }
    socket.close();
    return 0;
}
