/*
 * Runs the microphone recorder as a child process and reads its output pipe under a stall deadline
 * that restarts with each arriving byte. finish asks the whole process group to stop and waits a
 * bounded time, while abort, which the destructor also runs, kills and reaps the child at once.
 * The child lock keeps finish and abort from acting on the child at the same time.
 */
#include "service/recorder.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.h"
#include "service/shell_words.h"

namespace parlomo::service {
namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds print as seconds, anything else as milliseconds: 5000 gives "5 s", 1500 gives
// "1500 ms".
std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

Recorder::Recorder(std::vector<std::string> command, const Environment& env, RecorderTimeouts timeouts)
    : _command(std::move(command)), _timeouts(timeouts) {
    process::Options options;
    options.argv = _command;
    options.env = env;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Null;
    // A session of its own, so that a wrapper script and what it runs end together.
    options.new_session = true;
    _child = process::Child::spawn(options);
    _pid = _child.pid();
    _out = _child.stdout_fd();
}

Recorder::~Recorder() { abort(); }

std::string Recorder::read(size_t size) {
    std::string block;
    block.resize(size);
    size_t got = 0;
    auto last_byte = Clock::now();
    // The stall limit restarts with each byte that arrives, so a long read succeeds as long as
    // data keeps flowing; with the 5 s default, any gap of 5 s raises the timeout.
    while (got < size) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_byte);
        const auto left = _timeouts.stall - waited;
        if (left <= std::chrono::milliseconds(0)) {
            throw TimeoutError("La capture du microphone ne répond plus (aucun son depuis " +
                                   seconds_text(_timeouts.stall) + ").",
                               ETIMEDOUT);
        }
        pollfd entry{_out, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno("capture audio");
        }
        // poll timed out: the check at the top of the loop then finds no time left and raises.
        if (ready == 0) continue;
        ssize_t n = ::read(_out, block.data() + got, size - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw_errno("capture audio");
        }
        if (n == 0) break;  // the end of the stream
        got += static_cast<size_t>(n);
        last_byte = Clock::now();
    }
    block.resize(got);
    return block;
}

void Recorder::finish() {
    std::lock_guard guard(_child_lock);
    // Holding the child lock makes a concurrent abort wait until this wait has ended.
    _child.signal_group(SIGTERM);
    if (!_child.wait_for(_timeouts.stop_grace)) {
        throw TimeoutError("L’enregistreur « " + describe_command(_command) + " » ne s’est pas arrêté dans les " +
                               seconds_text(_timeouts.stop_grace) + " après la demande d’arrêt.",
                           ETIMEDOUT);
    }
}

void Recorder::abort() noexcept {
    // Failures are swallowed because this runs from the destructor and is declared noexcept.
    try {
        std::lock_guard guard(_child_lock);
        _child.kill_and_reap();
    } catch (...) {
    }
}

std::shared_ptr<AudioSource> start_recorder(const Settings& session, const Environment& env) {
    return std::make_shared<Recorder>(audio_command(session.microphone, env), env);
}

std::shared_ptr<AudioSource> open_recorder(const Settings& session) {
    // Reads this process's environment afresh at each call and uses the default recorder timeouts.
    return start_recorder(session, process::current_environment());
}

}  // namespace parlomo::service
