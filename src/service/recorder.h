// The microphone of a dictation: the recorder program (see audio_command) started as a
// child in a session of its own, its raw PCM read from a pipe. The recorder and anything it
// started are signalled as one group, and the child is always reaped: on `finish`, on
// `abort`, or when the last owner lets go.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/process.h"
#include "service/audio_source.h"
#include "service/desktop_programs.h"

namespace parlomo::service {

struct RecorderTimeouts {
    // How long the recorder may take to exit after the termination request.
    std::chrono::milliseconds stop_grace{3000};
    // How long a read waits for the next byte before it gives up on a recorder that stopped
    // writing without exiting (it would otherwise hold the capture thread, and with it the
    // dictation, for ever).
    std::chrono::milliseconds stall{5000};
};

class Recorder final : public AudioSource {
public:
    // Starts `command` with `env`, standard output a pipe, standard error the null device.
    // Raises the IOError of a program that cannot be started.
    Recorder(std::vector<std::string> command, const Environment& env, RecorderTimeouts timeouts = {});
    ~Recorder() override;

    // Up to `size` bytes: fewer only at the end of the stream, none once it has ended.
    // TimeoutError when the recorder writes nothing for the stall time.
    std::string read(size_t size) override;
    // SIGTERM, then at most the grace time for the exit; TimeoutError naming the command
    // when the recorder is still running (abort then kills it).
    void finish() override;
    // SIGKILL and reap, at once.
    void abort() noexcept override;

    pid_t pid() const { return _pid; }

private:
    const std::vector<std::string> _command;
    const RecorderTimeouts _timeouts;
    std::mutex _child_lock;  // the dictation thread ends the child; the capture thread reads
    process::Child _child;
    pid_t _pid = -1;
    int _out = -1;  // owned by _child; valid until the recorder is destroyed
};

// The recorder of a dictation for its settings snapshot (the microphone), chosen in and
// started with `env`; open_recorder does the same with this process's environment.
std::shared_ptr<AudioSource> start_recorder(const Settings& session, const Environment& env);

}  // namespace parlomo::service
