/*
 * Implements Stream over a non-blocking socket, optionally with an OpenSSL session attached
 * through a socket BIO that sends with MSG_NOSIGNAL. read_some and write_all loop on one system or
 * TLS call at a time, wait with poll through wait_until_ready when the call would block, and bound
 * the whole operation by one deadline. TLS calls go through call_tls under _ssl_lock, which is
 * released before polling, so a reader and a writer never touch the session at once. Each
 * operation holds an Operation guard counted in _active; close() sets _closing and wakes waiters,
 * and the last guard to end runs release().
 */
#include "net/stream.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/unicode.h"

namespace parlomo::net {
namespace {

const char* const READ_TIMEOUT = "Délai de lecture dépassé.";
const char* const WRITE_TIMEOUT = "Délai d’écriture dépassé.";

// A socket BIO of our own: the stock one writes with write(2), which raises SIGPIPE when the
// peer has gone; this one sends with MSG_NOSIGNAL so a dropped peer is an ordinary error.
int bio_write(BIO* bio, const char* data, int length) {
    // attach_socket stores the descriptor in the BIO's data pointer; casting back through intptr_t
    // recovers it.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    // Setting the retry flag on would-block or interrupted sends makes SSL_write report
    // SSL_ERROR_WANT_WRITE instead of a failure. A negative return without it reaches OpenSSL as a
    // system error, with errno left in place.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    // A return of 0, the peer having closed, sets no retry flag and reaches OpenSSL as end of
    // file.
    ssize_t n = ::recv(fd, data, static_cast<size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int bio_puts(BIO* bio, const char* text) { return bio_write(bio, text, static_cast<int>(strlen(text))); }

// Only flush reports success. Writes go straight to send, so there is never anything buffered to
// flush.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
    // Marks the BIO usable at once; the descriptor is set afterwards by attach_socket.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    // Built once by the thread-safe static initialisation and kept for the life of the process. A
    // null result from BIO_meth_new is returned as is and turned into a TlsError by attach_socket.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "parlomo socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_puts(m, bio_puts);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

// One call into the TLS session and what it left behind, taken while holding `lock`, which
// is released before the caller waits for the socket.
struct TlsCall {
    // The call's return value; a positive value is the number of bytes transferred.
    int n = 0;
    // The class of result from SSL_get_error, left as SSL_ERROR_NONE when n is positive.
    int error = SSL_ERROR_NONE;
    // errno as it stood right after the call; the SSL_ERROR_SYSCALL cases read it.
    int saved_errno = 0;
    std::string failure;  // the TLS error text, for SSL_ERROR_SSL
};

template <typename Call>
TlsCall call_tls(std::mutex& lock, SSL* ssl, Call call) {
    TlsCall result;
    std::lock_guard guard(lock);
    // OpenSSL's error queue is per thread. Clearing it before the call makes SSL_get_error reflect
    // only this call, and clearing it after leaves nothing stale for the next call on this thread.
    ERR_clear_error();
    result.n = call(ssl);
    result.error = result.n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result.n);
    result.saved_errno = errno;
    // The text is built while the lock is still held and before the queue is cleared, because both
    // the queue and the verify result must still describe this call.
    if (result.error == SSL_ERROR_SSL) result.failure = tls_error_text(ssl, result.n);
    ERR_clear_error();
    return result;
}

[[noreturn]] void throw_tls_failure(const std::string& failure) {
    throw TlsError("TLS: " + (failure.empty() ? std::string("protocol error") : failure));
}

}  // namespace

void attach_socket(SSL* ssl, int fd) {
    BIO_METHOD* method = socket_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    // With a null session, tls_error_text reads only the thread's error queue.
    if (bio == nullptr) throw TlsError("TLS: " + tls_error_text(nullptr, 0));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // One BIO serves both directions. SSL_set_bio hands it to the session, so it is freed together
    // with the session.
    SSL_set_bio(ssl, bio, bio);
}

std::string tls_error_text(SSL* ssl, int) {
    std::string text;
    // Uses the most recent queued error, preferring its short reason text over the full formatted
    // code when OpenSSL has one.
    unsigned long code = ERR_peek_last_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        const char* reason = ERR_reason_error_string(code);
        text = reason ? reason : buffer;
    }
    if (ssl != nullptr) {
        // A failed certificate verification appends its reason after ": ", so a handshake error
        // names both the protocol error and the certificate problem.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            if (!text.empty()) text += ": ";
            text += X509_verify_cert_error_string(verify);
        }
    }
    ERR_clear_error();
    if (text.empty()) text = "protocol error";
    // Parts of these texts can come from the peer's certificate.
    return unicode::without_controls(text);
}

void wait_until_ready(int fd, short events, Stream::Clock::time_point deadline, const char* timeout_message) {
    for (;;) {
        // The remaining time is rounded up to whole milliseconds, so a deadline 0.4 ms away still
        // polls once for 1 ms instead of failing early. At 0 or below, the function raises.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Stream::Clock::now()).count();
        if (left <= 0) throw TimeoutError(timeout_message, ETIMEDOUT);
        pollfd p{fd, events, 0};
        // Clamped because poll takes an int time-out. A zero return, meaning poll timed out, or
        // EINTR loops back and recomputes the time left.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (rc > 0) return;
        if (rc < 0 && errno != EINTR) throw_errno("poll");
    }
}

// Counts an operation in progress so that close() defers releasing the descriptor.
class Stream::Operation {
public:
    Operation(Stream& stream, const char* what) : _stream(stream) {
        std::lock_guard lock(stream._state_lock);
        // Once close() has begun, a new operation fails with EBADF, as if the descriptor were
        // already gone.
        if (stream._closing) throw_errno(what, EBADF);
        ++stream._active;
    }
    ~Operation() {
        std::lock_guard lock(_stream._state_lock);
        // The last operation to finish after close() performs the deferred release, still under
        // _state_lock.
        if (--_stream._active == 0 && _stream._closing) _stream.release();
    }

private:
    Stream& _stream;
};

Stream::Stream(int fd, SSL* ssl) : _fd(fd), _ssl(ssl), _tls(ssl != nullptr) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Stream::~Stream() { close(); }

std::optional<Stream::Clock::time_point> Stream::limit(std::optional<Clock::time_point> deadline) const {
    // The stream's own time-out counts from the start of this operation, and a caller's deadline
    // wins only when it is earlier. A value is always returned, so callers dereference it
    // directly.
    auto own = Clock::now() + _timeout;
    if (deadline && *deadline < own) return deadline;
    return own;
}

size_t Stream::read_some(char* data, size_t size, std::optional<Clock::time_point> deadline) {
    Operation operation(*this, "recv");
    auto until = *limit(deadline);
    // Clamped because SSL_read takes an int; the plain path uses the same cap.
    size = std::min<size_t>(size, INT_MAX);
    for (;;) {
        if (_ssl == nullptr) {
            ssize_t n = ::recv(_fd, data, size, 0);
            // recv returning 0 means the peer closed, which is passed on as end of stream.
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("recv");
            wait_until_ready(_fd, POLLIN, until, READ_TIMEOUT);
            continue;
        }
        const TlsCall call =
            call_tls(_ssl_lock, _ssl, [&](SSL* ssl) { return SSL_read(ssl, data, static_cast<int>(size)); });
        switch (call.error) {
            case SSL_ERROR_NONE:
                return static_cast<size_t>(call.n);
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                // OpenSSL can need the socket writable even during a read, so the poll direction
                // follows the error, not the operation.
                wait_until_ready(_fd, call.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, READ_TIMEOUT);
                break;
            case SSL_ERROR_SYSCALL:
                // A system error with no errno recorded is treated as the end of the stream, like
                // a clean close.
                if (call.saved_errno == 0) return 0;
                throw_errno("recv", call.saved_errno);
            default:
                throw_tls_failure(call.failure);
        }
    }
}

void Stream::write_all(std::string_view data) {
    Operation operation(*this, "send");
    // One deadline covers the whole write, so a peer accepting bytes slowly cannot stretch it
    // beyond the time-out.
    auto until = *limit(std::nullopt);
    while (!data.empty()) {
        // Both send and SSL_write may accept less than chunk; the loop sends the rest on the next
        // turn.
        size_t chunk = std::min<size_t>(data.size(), INT_MAX);
        if (_ssl == nullptr) {
            ssize_t n = ::send(_fd, data.data(), chunk, MSG_NOSIGNAL);
            if (n >= 0) {
                data.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("send");
            wait_until_ready(_fd, POLLOUT, until, WRITE_TIMEOUT);
            continue;
        }
        const TlsCall call = call_tls(
            _ssl_lock, _ssl, [&](SSL* ssl) { return SSL_write(ssl, data.data(), static_cast<int>(chunk)); });
        switch (call.error) {
            case SSL_ERROR_NONE:
                // Partial writes are enabled on the context, so n may be smaller than chunk.
                data.remove_prefix(static_cast<size_t>(call.n));
                break;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                wait_until_ready(_fd, call.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, WRITE_TIMEOUT);
                break;
            case SSL_ERROR_SYSCALL:
            case SSL_ERROR_ZERO_RETURN:
                // A write refused because the peer closed is reported as EPIPE when no errno was
                // recorded.
                throw_errno("send", call.saved_errno != 0 ? call.saved_errno : EPIPE);
            default:
                throw_tls_failure(call.failure);
        }
    }
}

void Stream::shutdown() {
    Operation operation(*this, "shutdown");
    // Unlike close(), this raises on failure and leaves the descriptor open until close().
    if (::shutdown(_fd, SHUT_RDWR) != 0) throw_errno("shutdown");
}

void Stream::close() noexcept {
    std::lock_guard lock(_state_lock);
    // A second call, including the destructor after an explicit close(), does nothing.
    if (_closing) return;
    _closing = true;
    // With no operation running, the resources are released at once. Otherwise, shutting the
    // socket down makes blocked polls return, and each waiting read or write then fails or sees
    // end of stream and ends its Operation.
    if (_active == 0) {
        release();
    } else {
        ::shutdown(_fd, SHUT_RDWR);  // wakes the operations still waiting; the last one releases
    }
}

bool Stream::is_closed() const {
    std::lock_guard lock(_state_lock);
    return _closing;
}

// Runs with _state_lock held, either from close() when idle or from the last Operation, and only
// once, because _closing blocks new operations. The handles are reset so that nothing is freed
// twice.
void Stream::release() noexcept {
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

}  // namespace parlomo::net
