#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/descriptor_io.h"
#include "core/errors.h"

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

// The errno that the child wrote on the report pipe before exec failed, if it did; the
// read end is closed. The pipe closes itself on a successful exec.
std::optional<int> read_exec_report(int& report_fd) {
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report_fd, &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    close_quietly(report_fd);
    if (n == sizeof code) return code;
    return std::nullopt;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void child_fail(int report_fd, int code) {
    ssize_t ignored = ::write(report_fd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// Signal dispositions set to "ignore" by the parent (SIGPIPE, SIGXFSZ) would be inherited
// across exec; programs expect the defaults, and no blocked signal. A program that leaves
// our session (`hangup`) also gets the default for SIGHUP.
void reset_signals_in_child(bool hangup) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    if (hangup) ::sigaction(SIGHUP, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Closes every descriptor but 0-2 and the report pipe (which closes itself on exec).
void close_all_but_report(int report_fd) noexcept {
    if (report_fd > 3) ::close_range(3, report_fd - 1, 0);
    ::close_range(report_fd + 1, ~0U, 0);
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

    // Resolve the program before forking, using the child's own PATH, as exec*p would.
    const std::string program =
        resolve_program(options.argv[0], env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
    std::vector<char*> argv = exec_array(options.argv);
    std::vector<char*> envp = exec_array(env);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* p : {in, out, err, report}) {
            close_quietly(p[0]);
            close_quietly(p[1]);
        }
    };
    try {
        if (options.in == Stdio::Pipe) make_pipe(in);
        if (options.out == Stdio::Pipe) make_pipe(out);
        if (options.err == Stdio::Pipe && !options.err_to_out) make_pipe(err);
        make_pipe(report);
    } catch (...) {
        cleanup();
        throw;
    }
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

    pid_t pid = ::fork();
    if (pid < 0) {
        int code = errno;
        cleanup();
        close_quietly(null_fd);
        throw_errno("fork", code);
    }
    if (pid == 0) {
        reset_signals_in_child(false);
        if (options.new_session && ::setsid() < 0) child_fail(report[1], errno);
        auto place = [&](Stdio mode, int pipe_end, int target) {
            int fd = -1;
            if (mode == Stdio::Pipe) fd = pipe_end;
            else if (mode == Stdio::Null) fd = null_fd;
            if (fd >= 0 && ::dup2(fd, target) < 0) child_fail(report[1], errno);
        };
        place(options.in, in[0], 0);
        place(options.out, out[1], 1);
        if (options.err_to_out) {
            if (::dup2(1, 2) < 0) child_fail(report[1], errno);
        } else {
            place(options.err, err[1], 2);
        }
        if (cwd && ::chdir(cwd) != 0) child_fail(report[1], errno);
        close_all_but_report(report[1]);
        ::execve(program.c_str(), argv.data(), envp.data());
        child_fail(report[1], errno);
    }

    close_quietly(null_fd);
    close_quietly(in[0]);
    close_quietly(out[1]);
    close_quietly(err[1]);
    close_quietly(report[1]);
    if (auto code = read_exec_report(report[0])) {
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        close_quietly(in[1]);
        close_quietly(out[0]);
        close_quietly(err[0]);
        throw_errno(options.argv[0], *code);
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

std::optional<int> Child::poll() {
    if (_status || _pid <= 0) return _status;
    int raw;
    pid_t r = ::waitpid(_pid, &raw, WNOHANG);
    if (r == _pid) _status = decode_status(raw);
    return _status;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    while (true) {
        if (auto s = poll()) return s;
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        struct timespec ts {};
        auto pause = std::min(step, left);
        ts.tv_nsec = static_cast<long>(pause.count()) * 1000000L;
        ::nanosleep(&ts, nullptr);
        if (step < std::chrono::milliseconds(20)) step *= 2;
    }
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

Result run(const Options& options, std::string_view input, std::optional<std::chrono::milliseconds> timeout) {
    Child child = Child::spawn(options);
    Result result;
    auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    size_t written = 0;
    if (child.stdin_fd() >= 0 && input.empty()) child.close_stdin();
    if (child.stdin_fd() >= 0) ::fcntl(child.stdin_fd(), F_SETFL, O_NONBLOCK);
    char buf[65536];
    while (child.stdin_fd() >= 0 || child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
        std::vector<pollfd> fds;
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
            if (!p.revents) continue;
            if (p.fd == child.stdin_fd()) {
                ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) child.close_stdin();
            } else {
                ssize_t n = ::read(p.fd, buf, sizeof buf);
                if (n > 0) {
                    (p.fd == child.stdout_fd() ? result.out : result.err).append(buf, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    if (p.fd == child.stdout_fd()) child.close_stdout();
                    else child.close_stderr();
                }
            }
        }
    }
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
        if (!status) {
            child.kill_and_reap();
            throw TimeoutError(options.argv[0] + ": timed out", ETIMEDOUT);
        }
        result.status = *status;
    } else {
        result.status = child.wait();
    }
    return result;
}

void spawn_detached(const std::vector<std::string>& argv) {
    // The intermediate child starts the real program in a new session and exits at once;
    // reaping it leaves the program an orphan that init reaps, never a zombie of ours.
    if (argv.empty()) throw ValueError("empty argument list");
    const std::string program = resolve_program(argv[0], std::nullopt);
    std::vector<char*> args = exec_array(argv);
    int report[2];
    make_pipe(report);
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid < 0) {
        int code = errno;
        close_quietly(report[0]);
        close_quietly(report[1]);
        close_quietly(null_fd);
        throw_errno("fork", code);
    }
    if (pid == 0) {
        reset_signals_in_child(true);
        if (::setsid() < 0) child_fail(report[1], errno);
        pid_t grandchild = ::fork();
        if (grandchild < 0) child_fail(report[1], errno);
        if (grandchild > 0) ::_exit(0);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        close_all_but_report(report[1]);
        ::execve(program.c_str(), args.data(), environ);
        child_fail(report[1], errno);
    }
    close_quietly(null_fd);
    close_quietly(report[1]);
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (auto code = read_exec_report(report[0])) throw_errno(argv[0], *code);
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
