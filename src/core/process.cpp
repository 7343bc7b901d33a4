#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/interrupt.h"

extern char** environ;

namespace parlomo::process {
namespace {

using Clock = std::chrono::steady_clock;

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return raw;
}

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe");
}

void close_quietly(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// `name` as exec*p would find it in `path` (the PATH variable when nullopt).
std::string resolve_program(const std::string& name, std::optional<std::string> path) {
    if (name.find('/') != std::string::npos) return name;
    auto found = which(name, std::move(path));
    if (!found) throw IOError(name + ": No such file or directory", ENOENT);
    return *found;
}

// The null-terminated pointer array that execve takes; valid while `words` lives.
std::vector<char*> exec_array(const std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (const auto& word : words) out.push_back(const_cast<char*>(word.c_str()));
    out.push_back(nullptr);
    return out;
}

// How every program starts: posix_spawn, which the C library runs as a vfork-style clone
// that shares our memory until exec, so that starting a program costs the same in a large,
// multi-threaded service as in a small one. The set-up that the child gets before exec is
// described here once, for every program this system starts.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&_actions);
        posix_spawnattr_init(&_attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&_actions);
        posix_spawnattr_destroy(&_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Signal dispositions set to "ignore" by the parent (SIGPIPE, SIGXFSZ) would be inherited
    // across exec; programs expect the defaults, and no blocked signal. A program that leaves
    // our session (`new_session`) also gets the default for SIGHUP, and is started with
    // setsid so that it leads a group of its own.
    void signals_and_session(bool new_session) {
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
        if (new_session) sigaddset(&defaults, SIGHUP);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (new_session) flags |= POSIX_SPAWN_SETSID;
        check(posix_spawnattr_setsigmask(&_attributes, &none));
        check(posix_spawnattr_setsigdefault(&_attributes, &defaults));
        check(posix_spawnattr_setflags(&_attributes, flags));
    }
    // Standard stream `target` becomes a duplicate of `fd`, or the null device.
    void stream_from(int fd, int target) { check(posix_spawn_file_actions_adddup2(&_actions, fd, target)); }
    void stream_to_null(int target) {
        check(posix_spawn_file_actions_addopen(&_actions, target, "/dev/null", O_RDWR, 0));
    }
    void directory(const std::string& cwd) { check(posix_spawn_file_actions_addchdir_np(&_actions, cwd.c_str())); }
    // Every descriptor but the standard streams is closed, whether or not it is close-on-exec:
    // a program never inherits a socket or file of ours.
    void close_the_rest() { check(posix_spawn_file_actions_addclosefrom_np(&_actions, 3)); }

    // Starts the program; the errno of a failed set-up step or exec comes back as its result.
    int spawn(pid_t& pid, const std::string& program, const std::vector<char*>& argv, const std::vector<char*>& envp) {
        return ::posix_spawn(&pid, program.c_str(), &_actions, &_attributes, argv.data(), envp.data());
    }

private:
    static void check(int error) {
        if (error != 0) throw_errno("posix_spawn", error);
    }
    posix_spawn_file_actions_t _actions;
    posix_spawnattr_t _attributes;
};

// Polls the child for its end until `deadline` (none: no limit), calling `between` after each
// look, in pauses that grow to 20 ms; a readable `wake` (-1: none) cuts a pause short.
template <typename Between>
std::optional<int> poll_until(Child& child, std::optional<Clock::time_point> deadline, int wake,
                              const Between& between) {
    auto step = std::chrono::milliseconds(1);
    while (true) {
        if (auto status = child.poll()) return status;
        between();
        auto pause = step;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) return std::nullopt;
            pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now));
        }
        // A signal ends the pause early, which is all a pause is for.
        struct pollfd woken {wake, POLLIN, 0};
        ::poll(&woken, 1, static_cast<int>(pause.count()));
        if (step < std::chrono::milliseconds(20)) step *= 2;
    }
}

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        close_fds();
        _pid = other._pid;
        _group = other._group;
        _in = other._in;
        _out = other._out;
        _err = other._err;
        _status = other._status;
        other._pid = -1;
        other._in = other._out = other._err = -1;
        other._status.reset();
    }
    return *this;
}

Child::~Child() {
    kill_and_reap();
    close_fds();
}

void Child::close_fds() noexcept {
    close_quietly(_in);
    close_quietly(_out);
    close_quietly(_err);
}

void Child::close_stdin() { close_quietly(_in); }
void Child::close_stdout() { close_quietly(_out); }
void Child::close_stderr() { close_quietly(_err); }

Child Child::spawn(const Options& options) {
    if (options.argv.empty()) throw ValueError("empty argument list");
    std::vector<std::string> env = options.env ? *options.env : current_environment();

    // Resolve the program before starting it, using the child's own PATH, as exec*p would.
    const std::string program =
        resolve_program(options.argv[0], env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
    std::vector<char*> argv = exec_array(options.argv);
    std::vector<char*> envp = exec_array(env);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* p : {in, out, err}) {
            close_quietly(p[0]);
            close_quietly(p[1]);
        }
    };
    pid_t pid = -1;
    int error = 0;
    try {
        if (options.in == Stdio::Pipe) make_pipe(in);
        if (options.out == Stdio::Pipe) make_pipe(out);
        if (options.err == Stdio::Pipe && !options.err_to_out) make_pipe(err);

        SpawnSetup setup;
        setup.signals_and_session(options.new_session);
        auto place = [&](Stdio mode, int pipe_end, int target) {
            if (mode == Stdio::Pipe) setup.stream_from(pipe_end, target);
            if (mode == Stdio::Null) setup.stream_to_null(target);
        };
        place(options.in, in[0], 0);
        place(options.out, out[1], 1);
        if (options.err_to_out) {
            setup.stream_from(1, 2);
        } else {
            place(options.err, err[1], 2);
        }
        if (!options.cwd.empty()) setup.directory(options.cwd);
        setup.close_the_rest();
        error = setup.spawn(pid, program, argv, envp);
    } catch (...) {
        cleanup();
        throw;
    }
    close_quietly(in[0]);
    close_quietly(out[1]);
    close_quietly(err[1]);
    if (error != 0) {
        cleanup();
        throw_errno(options.argv[0], error);
    }

    Child child;
    child._pid = pid;
    child._group = options.new_session;
    child._in = in[1];
    child._out = out[0];
    child._err = err[0];
    return child;
}

void Child::write_stdin(std::string_view data) {
    if (_in < 0) throw IOError("standard input is not a pipe", EBADF);
    write_all(_in, data, "write to child");
}

bool Child::exited() const { return _status || exit_status_unreaped(); }

std::optional<int> Child::exit_status_unreaped() const {
    if (_status) return _status;
    if (_pid <= 0) return std::nullopt;
    siginfo_t info {};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0 || info.si_pid != _pid) return std::nullopt;
    return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

std::optional<int> Child::poll() {
    if (_status || _pid <= 0) return _status;
    int raw;
    pid_t r = ::waitpid(_pid, &raw, WNOHANG);
    if (r == _pid) _status = decode_status(raw);
    return _status;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    return poll_until(*this, Clock::now() + timeout, -1, [] {});
}

int Child::wait() {
    if (_status) return *_status;
    if (_pid <= 0) throw ValueError("no child process");
    int raw;
    while (::waitpid(_pid, &raw, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid");
    }
    _status = decode_status(raw);
    return *_status;
}

void Child::send_signal(int sig) {
    if (_pid > 0 && !poll()) ::kill(_pid, sig);
}

void Child::signal_group(int sig) {
    if (_pid <= 0 || poll()) return;
    if (_group) {
        ::kill(-_pid, sig);
    } else {
        ::kill(_pid, sig);
    }
}

void Child::kill_and_reap() noexcept {
    if (_pid <= 0 || _status) return;
    try {
        if (poll()) return;
        if (_group) ::kill(-_pid, SIGKILL);
        ::kill(_pid, SIGKILL);
        wait();
    } catch (...) {
    }
}

Result run(const Options& options, std::string_view input, std::optional<std::chrono::milliseconds> timeout,
           std::optional<size_t> output_limit) {
    // -1 (which poll ignores) unless the run asked for interrupts and this thread takes them.
    const int wake = options.interruptible ? interrupt_wake_fd() : -1;
    if (wake >= 0) raise_if_interrupted();
    Child child = Child::spawn(options);
    auto end_if_interrupted = [&] {
        if (wake < 0 || !interrupt_requested()) return;
        child.kill_and_reap();
        raise_if_interrupted();
    };
    Result result;
    auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    size_t written = 0;
    if (child.stdin_fd() >= 0 && input.empty()) child.close_stdin();
    if (child.stdin_fd() >= 0) ::fcntl(child.stdin_fd(), F_SETFL, O_NONBLOCK);
    char buf[65536];
    while (child.stdin_fd() >= 0 || child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
        end_if_interrupted();
        std::vector<pollfd> fds{{wake, POLLIN, 0}};
        if (child.stdin_fd() >= 0) fds.push_back({child.stdin_fd(), POLLOUT, 0});
        if (child.stdout_fd() >= 0) fds.push_back({child.stdout_fd(), POLLIN, 0});
        if (child.stderr_fd() >= 0) fds.push_back({child.stderr_fd(), POLLIN, 0});
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                child.kill_and_reap();
                throw TimeoutError(options.argv[0] + ": timed out", ETIMEDOUT);
            }
            wait_ms = static_cast<int>(left);
        }
        int r = ::poll(fds.data(), fds.size(), wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        for (auto& p : fds) {
            if (!p.revents || p.fd == wake) continue;
            if (p.fd == child.stdin_fd()) {
                ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) child.close_stdin();
            } else {
                ssize_t n = ::read(p.fd, buf, sizeof buf);
                if (n > 0) {
                    (p.fd == child.stdout_fd() ? result.out : result.err).append(buf, static_cast<size_t>(n));
                    if (output_limit && result.out.size() + result.err.size() > *output_limit) {
                        child.kill_and_reap();
                        throw IOError(options.argv[0] + ": output too large", EFBIG);
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    if (p.fd == child.stdout_fd()) child.close_stdout();
                    else child.close_stderr();
                }
            }
        }
    }
    if (!deadline && wake < 0) {
        result.status = child.wait();
        return result;
    }
    const auto status = poll_until(child, deadline, wake, end_if_interrupted);
    if (!status) {
        child.kill_and_reap();
        throw TimeoutError(options.argv[0] + ": timed out", ETIMEDOUT);
    }
    result.status = *status;
    return result;
}

void spawn_detached(const std::vector<std::string>& argv) {
    // An intermediate child starts the real program and exits at once; reaping it leaves the
    // program an orphan that init reaps, never a zombie of ours. The intermediate only
    // starts the program, through the same set-up as every other, and reports the errno of
    // a failed start on a pipe.
    if (argv.empty()) throw ValueError("empty argument list");
    const std::string program = resolve_program(argv[0], std::nullopt);
    std::vector<char*> args = exec_array(argv);
    std::vector<std::string> env = current_environment();
    std::vector<char*> envp = exec_array(env);
    SpawnSetup setup;
    setup.signals_and_session(true);
    for (int target = 0; target < 3; ++target) setup.stream_to_null(target);
    setup.close_the_rest();
    int report[2];
    make_pipe(report);
    pid_t pid = ::fork();
    if (pid < 0) {
        int code = errno;
        close_quietly(report[0]);
        close_quietly(report[1]);
        throw_errno("fork", code);
    }
    if (pid == 0) {
        pid_t grandchild;
        int code = setup.spawn(grandchild, program, args, envp);
        if (code != 0) {
            ssize_t ignored = ::write(report[1], &code, sizeof code);
            (void)ignored;
        }
        ::_exit(code == 0 ? 0 : 127);
    }
    close_quietly(report[1]);
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    close_quietly(report[0]);
    if (n == sizeof code) throw_errno(argv[0], code);
}

std::optional<std::string> which(std::string_view name, std::optional<std::string> path) {
    if (name.empty()) return std::nullopt;
    std::string n(name);
    if (n.find('/') != std::string::npos) {
        if (is_executable_file(n)) return n;
        return std::nullopt;
    }
    std::string dirs;
    if (path) {
        dirs = *path;
    } else if (const char* p = std::getenv("PATH")) {
        dirs = p;
    } else {
        dirs = "/usr/local/bin:/usr/bin:/bin";
    }
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + (dir.back() == '/' ? "" : "/") + n;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (const auto& entry : current_environment()) {
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (!changes.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

}  // namespace parlomo::process
