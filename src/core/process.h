// The one way this system starts other programs: from an argument list (never a shell),
// optionally in a new session so the whole group can be signalled, with pipes where asked,
// every other descriptor closed, the default signal dispositions and no blocked signal. Every
// program is started with posix_spawn, whose cost does not grow with the size and the threads
// of the process that starts it. A Child that is destroyed while its program still runs
// kills and reaps it, so no code path leaves zombies or strays behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlomo::process {

enum class Stdio { Inherit, Null, Pipe };

struct Options {
    std::vector<std::string> argv;
    // "NAME=value" entries; nullopt keeps the caller's environment.
    std::optional<std::vector<std::string>> env;
    std::string cwd;  // empty: the caller's working directory
    bool new_session = false;
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    bool err_to_out = false;  // standard error joins standard output (its pipe, if any)
    // For a run on a road that Ctrl+C ends: on the thread that takes interrupts
    // (core/interrupt.h), an interrupt that came before the run starts nothing, and one that
    // comes while it waits kills and reaps the program (its group in a new session) at once;
    // either raises Interrupted. Elsewhere, and when false, an interrupt changes nothing.
    bool interruptible = false;
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Starts the program. A program that cannot be found or executed raises IOError with
    // the errno of the failed exec (ENOENT: not_found()).
    static Child spawn(const Options& options);

    pid_t pid() const { return _pid; }
    bool valid() const { return _pid > 0; }
    int stdin_fd() const { return _in; }
    int stdout_fd() const { return _out; }
    int stderr_fd() const { return _err; }
    void close_stdin();
    void close_stdout();
    void close_stderr();

    // Writes all of `data` to the child's standard input; IOError (EPIPE) if it went away.
    void write_stdin(std::string_view data);

    // Exit status once reaped: the exit code, or minus the signal number.
    std::optional<int> returncode() const { return _status; }
    // Whether the program has ended, without reaping it: until poll(), wait() or
    // kill_and_reap() reaps it, its process id and its group id stay ours, so its group can
    // still be signalled without any risk of reaching an unrelated process.
    bool exited() const;
    // The exit status as exited() sees it: the program has ended but is not reaped.
    std::optional<int> exit_status_unreaped() const;
    std::optional<int> poll();
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    int wait();

    // Signals the child, or its whole process group when it leads a new session.
    void send_signal(int sig);
    void signal_group(int sig);
    // SIGKILL (to the group when it leads one) and reap. Safe to call at any time.
    void kill_and_reap() noexcept;

private:
    void close_fds() noexcept;
    pid_t _pid = -1;
    bool _group = false;
    int _in = -1, _out = -1, _err = -1;
    std::optional<int> _status;
};

struct Result {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs a program to its end, feeding `input` to it when its standard input is a pipe and
// collecting piped output. When `timeout` passes, the program (its group in a new session)
// is killed and reaped and TimeoutError is raised. When the collected output (standard
// output and error together) passes `output_limit` bytes, the program is killed and reaped
// the same way at once and IOError (EFBIG) is raised: a program that floods its output is
// never held in memory. With `interruptible`, Ctrl+C ends the run as that option says.
Result run(const Options& options, std::string_view input = {},
           std::optional<std::chrono::milliseconds> timeout = std::nullopt,
           std::optional<size_t> output_limit = std::nullopt);

// Starts a program that outlives this process and is never waited for: it is re-parented
// to init at once (double fork), in a new session, with standard streams on /dev/null.
void spawn_detached(const std::vector<std::string>& argv);

// Looks a program up as a shell would, without running it. A name holding "/" is checked
// as given; otherwise each non-empty directory of `path` (the PATH variable when nullopt)
// is tried. Empty PATH entries are skipped: they would mean the current directory.
std::optional<std::string> which(std::string_view name, std::optional<std::string> path = std::nullopt);

// The environment of this process as "NAME=value" entries, and a copy with some entries
// set (a nullopt value removes the variable).
std::vector<std::string> current_environment();
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace parlomo::process
