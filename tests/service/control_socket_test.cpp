// The control socket from a client's side: framing, replies, misbehaving clients, the start
// beside another service or a stale socket, the runtime directory, and the clean-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "core/descriptor_io.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "service/unix_socket.h"
#include "service_harness.h"
#include "support/executable_profile.h"

namespace parlomo::testing {
namespace {

// The exact reply line, compared byte for byte, so key order, spacing and the final newline all
// matter; it has 17 keys.
const char* const FRESH_STATUS =
    "{\"ok\": true, \"recording\": false, \"finalizing\": false, \"status\": \"ready\", \"status_code\": \"ready\", "
    "\"status_detail\": \"\", \"model_status\": \"ready\", \"model_progress\": 100, \"model_status_detail\": \"\", "
    "\"model_engine\": \"cloud\", \"device\": \"CLOUD\", \"engine\": \"cloud\", \"application_role\": \"client\", "
    "\"server_state\": \"stopped\", \"server_endpoint\": \"\", \"language\": \"fr-FR\", \"elapsed_ms\": 0}\n";

// The reply to any request that is not a known command once trimmed.
const char* const UNKNOWN = "{\"ok\": false, \"error_code\": \"unknown-command\"}\n";

TEST(ControlSocket, fresh_service_answers_status_with_seventeen_keys_in_order) {
    ServiceHarness h;
    h.build();
    // Before start, command answers directly and the model is still preparing, with progress -1.
    Json before = h.daemon->command("status");
    EXPECT_EQ(before["model_status"], "preparing");
    EXPECT_EQ(before["model_progress"], -1);
    EXPECT_EQ(before.size(), 17u);

    h.start();
    h.wait_status([](const Json& s) { return s["model_status"] == "ready"; });
    EXPECT_EQ(h.exchange("status\n"), FRESH_STATUS);
    // Preconnect is the only engine call after a fresh start.
    ASSERT_TRUE(h.engines->latest()->wait_for_call("preconnect"));
    EXPECT_EQ(h.engines->latest()->calls(), std::vector<std::string>{"preconnect"});
    // The service only forces engine and role in its own copy: no settings file appears.
    EXPECT_FALSE(std::filesystem::exists(h.options.settings_file));
}

TEST(ControlSocket, request_is_one_trimmed_receive_of_at_most_4096_bytes) {
    ServiceHarness h;
    h.start();
    h.wait_status([](const Json& s) { return s["model_status"] == "ready"; });
    struct Row {
        std::string request;
        std::string reply;
    };
    // 4090 spaces plus "status" is 4096 bytes and fits; 4091 spaces make 4097, so the receive
    // keeps 4096 and the command reads "statu". Commands are case-sensitive, extra words are not
    // ignored, two lines in one request are not split, and a blank request gets no reply.
    const std::vector<Row> rows = {
        {"status", FRESH_STATUS},
        {"status\r\n", FRESH_STATUS},
        {" \t status \n", FRESH_STATUS},
        {std::string(4090, ' ') + "status", FRESH_STATUS},
        {std::string(4091, ' ') + "status", UNKNOWN},  // cut to "statu"
        {"TOGGLE\n", UNKNOWN},
        {"toggle now\n", UNKNOWN},
        {"status\nstatus\n", UNKNOWN},
        {"", ""},
        {" \r\n\t ", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(h.exchange(row.request), row.reply) << "request of " << row.request.size() << " bytes";
    }
    // None of these requests drops a connection or starts a dictation.
    EXPECT_EQ(h.log->count_starting("daemon connection dropped: "), 0u);
    EXPECT_EQ(h.engines->latest()->count("start"), 0u);
}

TEST(ControlSocket, misbehaving_clients_cost_one_log_line_each_and_the_service_goes_on) {
    ServiceHarness h;
    h.start();

    // Connects and closes without a word: nothing answered, nothing logged.
    EXPECT_EQ(raw_exchange(h.options.socket_path, ""), "");
    EXPECT_EQ(h.log->count_starting("daemon connection dropped: "), 0u);

    // Stays silent past the connection's time-out.
    EXPECT_EQ(raw_exchange(h.options.socket_path, "", h.options.connection_timeout + 200ms), "");
    ASSERT_TRUE(h.log->wait_for("daemon connection dropped: "));

    // Bytes that are not UTF-8.
    EXPECT_EQ(h.exchange("stat\xff\xfeus\n"), "");
    auto lines = h.log->lines();
    std::vector<std::string> dropped;
    for (const auto& line : lines) {
        if (line.rfind("daemon connection dropped: ", 0) == 0) dropped.push_back(line);
    }
    // The silent close logged nothing, so only the time-out and the UTF-8 failure appear, in that
    // order.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_NE(dropped[0].find("timed out"), std::string::npos) << dropped[0];
    // The second line carries a reason after the prefix.
    EXPECT_GT(dropped[1].size(), std::string("daemon connection dropped: ").size());

    // After all three clients the service still answers.
    EXPECT_EQ(h.request("status")["ok"], true);
    h.stop();
    EXPECT_EQ(h.join(), 0);
}

TEST(ControlSocket, quit_answers_stopped_then_the_service_cleans_up) {
    ServiceHarness h;
    h.start();
    // Quit gets a reply before the service stops; join then returns 0.
    EXPECT_EQ(h.exchange("quit\n"), "{\"ok\": true, \"status_code\": \"stopped\"}\n");
    EXPECT_EQ(h.join(), 0);

    // symlink_status makes a dangling link at the path count as present.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(h.options.socket_path)));
    EXPECT_EQ(h.log->lines().back(), "linux daemon stopped");
    EXPECT_EQ(h.engines->latest()->count("close"), 1u);
    EXPECT_EQ(h.daemon->integrated_server().state(), "stopped");
    // Once stopped, nothing accepts a connection, so exchange yields no reply at all.
    EXPECT_EQ(h.exchange("status\n"), std::nullopt);
}

TEST(ControlSocket, second_service_is_refused_and_leaves_the_running_one_alone) {
    ServiceHarness h;
    h.start();
    // A second daemon on the same options must refuse in serve, not in create.
    auto second = service::DictationDaemon::create(h.options);
    try {
        second->serve();
        FAIL() << "a second service started";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Un service Parlomo Linux est déjà démarré.");
    }
    EXPECT_EQ(h.request("status")["status"], "ready");
    // Only the first service logged a start.
    EXPECT_EQ(h.log->count_starting("linux daemon started"), 1u);
}

// A socket bound at the service's path whose owner has not called listen yet: what a
// second start meets while the first is between its bind and its listen.
class BoundSocket {
public:
    // Bound but not listening: a connect to it is refused, as it would be for a stale socket.
    explicit BoundSocket(const std::filesystem::path& path) : _fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address{} zeroes sun_path and strncpy copies at most one byte less, so the path stays
        // terminated; a longer path would be cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void listen() { EXPECT_EQ(::listen(_fd.get(), 4), 0); }

private:
    Descriptor _fd;
};

// lstat does not follow links; 0 means nothing at the path, so a changed inode shows the socket
// file was replaced.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Two services starting at once: the second waits while the first holds the start lock
// between its bind and its listen, then finds it listening and leaves its socket alone.
TEST(ControlSocket, a_start_waits_for_one_in_progress_and_then_refuses_to_run_beside_it) {
    ServiceHarness h;
    std::filesystem::create_directories(h.options.runtime_root);
    std::filesystem::permissions(h.options.runtime_root, std::filesystem::perms::owner_all);
    std::optional<FileLock> first_starting;
    // The lock file sits beside the socket; holding it in an optional lets reset release it
    // mid-test.
    first_starting.emplace(h.options.socket_path.string() + ".lock", 0ms);
    BoundSocket first(h.options.socket_path);
    const ino_t first_inode = inode_of(h.options.socket_path);

    auto second = service::DictationDaemon::create(h.options);
    std::exception_ptr second_error;
    std::atomic<bool> second_ended{false};
    std::thread serving([&] {
        try {
            second->serve();
        } catch (...) {
            second_error = std::current_exception();
        }
        second_ended = true;
    });
    // Without the lock the second start would now take the silent socket for a stale one and
    // bind its own in its place.
    const bool replaced = eventually(
        [&] { return second_ended || inode_of(h.options.socket_path) != first_inode; }, 300ms);
    EXPECT_FALSE(replaced);
    // Listening before releasing the lock means the second start finds a live service when it gets
    // the lock.
    first.listen();
    first_starting.reset();
    // Only if the second start wrongly took over is it asked to quit, so the join below cannot
    // hang.
    if (replaced && !second_ended) second->command("quit");  // it runs beside the first
    serving.join();
    ASSERT_TRUE(second_error);
    try {
        std::rethrow_exception(second_error);
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Un service Parlomo Linux est déjà démarré.");
    }
    EXPECT_EQ(inode_of(h.options.socket_path), first_inode);
    // The harness never started its own daemon, and the second start was refused, so no start was
    // logged.
    EXPECT_EQ(h.log->count_starting("linux daemon started"), 0u);
}

// A service whose socket file was replaced by another service's leaves that one in place
// when it stops.
TEST(ControlSocket, the_clean_up_removes_the_socket_only_while_it_is_the_services_own) {
    ServiceHarness h;
    h.start();
    // The service's socket file is removed and another socket bound at the same path before the
    // service stops.
    std::filesystem::remove(h.options.socket_path);
    BoundSocket other(h.options.socket_path);
    other.listen();
    const ino_t other_inode = inode_of(h.options.socket_path);
    h.stop();
    EXPECT_EQ(inode_of(h.options.socket_path), other_inode);
    EXPECT_EQ(h.log->lines().back(), "linux daemon stopped");
}

TEST(ControlSocket, stale_socket_file_is_removed_and_replaced) {
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path&)> leave_behind;
    };
    const std::vector<Row> rows = {
        {"socket of a service that died",
         [](const std::filesystem::path& path) {
             // The listener is destroyed when the lambda returns, leaving a socket file that
             // nobody listens on.
             service::UnixListener dead(path.string(), 1);  // bound, then closed: nobody listens
         }},
        {"regular file", [](const std::filesystem::path& path) { write_file(path, "junk"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ServiceHarness h;
        std::filesystem::create_directories(h.options.runtime_root);
        std::filesystem::permissions(h.options.runtime_root, std::filesystem::perms::owner_all);
        row.leave_behind(h.options.socket_path);
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(h.options.socket_path)));
        h.start();
        EXPECT_EQ(h.request("status")["ok"], true);
        // After replacing the leftover file, the socket is owner-only (0600) and its directory
        // 0700.
        EXPECT_EQ(mode_of(h.options.socket_path), 0600u);
        EXPECT_EQ(mode_of(h.options.runtime_root), 0700u);
    }
}

TEST(ControlSocket, runtime_directory_is_created_private_and_fixed_only_when_it_is_ours) {
    {
        SCOPED_TRACE("missing, with missing parents");
        ServiceHarness h;
        // Two missing parents above the runtime directory must be created too.
        h.options.runtime_root = h.dir / "a" / "b" / "run";
        h.options.socket_path = h.options.runtime_root / "parlomo.sock";
        h.start();
        EXPECT_EQ(h.request("status")["ok"], true);
        EXPECT_EQ(mode_of(h.options.runtime_root), 0700u);
        // The data directory is made private as well.
        EXPECT_EQ(mode_of(h.options.data_root), 0700u);
    }
    {
        SCOPED_TRACE("ours, left open to others");
        ServiceHarness h;
        std::filesystem::create_directories(h.options.runtime_root);
        ::chmod(h.options.runtime_root.c_str(), 0755);
        h.start();
        EXPECT_EQ(h.request("status")["ok"], true);
        EXPECT_EQ(mode_of(h.options.runtime_root), 0700u);
    }
    {
        SCOPED_TRACE("a link planted in its place");
        ServiceHarness h;
        std::filesystem::path target = h.dir / "elsewhere";
        std::filesystem::create_directories(target);
        ::chmod(target.c_str(), 0755);
        // The runtime directory is a link to another directory; serve must refuse it.
        std::filesystem::create_directory_symlink(target, h.options.runtime_root);
        auto daemon = service::DictationDaemon::create(h.options);
        try {
            daemon->serve();
            FAIL() << "served through a link";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Le répertoire de la socket Parlomo (" + h.options.runtime_root.string() +
                          ") n'appartient pas à cet utilisateur ou reste ouvert aux autres comptes. "
                          "Définissez XDG_RUNTIME_DIR puis relancez.");
        }
        // The mode change never went through the link.
        EXPECT_EQ(mode_of(target), 0755u);
        EXPECT_FALSE(std::filesystem::exists(target / "parlomo.sock"));
    }
    // Only root can give the directory to uid 65534, so this case runs only as root.
    if (::getuid() == 0) {
        SCOPED_TRACE("another user's directory");
        ServiceHarness h;
        std::filesystem::create_directories(h.options.runtime_root);
        ::chmod(h.options.runtime_root.c_str(), 0755);
        ASSERT_EQ(::chown(h.options.runtime_root.c_str(), 65534, 65534), 0);
        auto daemon = service::DictationDaemon::create(h.options);
        EXPECT_THROW(daemon->serve(), RuntimeError);
        // The other user's directory keeps its mode: the service does not fix what is not its own.
        EXPECT_EQ(mode_of(h.options.runtime_root), 0755u);
    }
}

TEST(ControlSocket, input_output_error_of_a_command_drops_only_that_connection) {
    ServiceHarness h;
    h.start();
    // Closing the old engine throws IOError during reload-settings.
    h.engines->latest()->fail("close", [] { throw IOError("fermeture impossible", 5); });
    h.write_settings("{\"premium_final_correction\": false}");
    // The failing command gets no reply; only its connection is dropped, with the error's message
    // logged.
    EXPECT_EQ(h.exchange("reload-settings\n"), "");
    ASSERT_TRUE(h.log->wait_for("daemon connection dropped: fermeture impossible"));
    // The new engine was in place before the old one failed to close.
    EXPECT_EQ(h.engines->size(), 2u);
    EXPECT_EQ(h.daemon->bridge(), h.engines->latest());
    EXPECT_FALSE(h.engines->latest()->final_correction);
    EXPECT_EQ(h.request("status")["ok"], true);
}

TEST(ControlSocket, any_other_error_of_a_command_ends_the_service_through_its_clean_up) {
    ServiceHarness h;
    int threads = 0;
    // The first thread, the engine preparation, is started detached; every later call throws
    // system_error.
    h.options.start_thread = [&threads](std::function<void()> body) {
        // The engine preparation starts; the first dictation cannot.
        if (++threads > 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    };
    h.start();
    // Toggle needs a second thread, so it fails with an error that is not IOError and the service
    // ends.
    EXPECT_EQ(h.exchange("toggle\n"), "");
    EXPECT_THROW(h.join(), RuntimeError);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(h.options.socket_path)));
    EXPECT_EQ(h.log->lines().back(), "linux daemon stopped");
    EXPECT_EQ(h.engines->latest()->count("close"), 1u);
}

TEST(ControlSocket, one_deadline_bounds_a_reply_to_a_client_that_reads_it_slowly) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // A 4096-byte send buffer on a nonblocking socket forces send_all to wait for room many times.
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    // Takes a little at a time, often enough that every single wait for room is short.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buffer[512];
        while (!done && ::recv(pair[1], buffer, sizeof buffer, 0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(service::send_all(pair[0], std::string(4 << 20, 'x'), started + std::chrono::milliseconds(500)),
                 TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    done = true;
    ::shutdown(pair[0], SHUT_RDWR);
    reader.join();
    ::close(pair[0]);
    ::close(pair[1]);
}
}  // namespace
}  // namespace parlomo::testing
