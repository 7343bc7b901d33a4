/*
 * Runs send_daemon against a FakeService listening on a Unix socket inside a fresh runtime
 * directory. It checks the request line, the decoded answer, and the failure type and message for
 * each broken case. Runtime builds a private "run" directory and a ServiceAddress whose socket
 * sits inside it. error_of turns a thrown exception into its message, so the unreachable cases
 * compare to SERVICE_NOT_STARTED or to socket_directory_message. require_private_runtime_root is
 * also called directly for links and for directories owned by another account.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "cli/client.h"
#include "core/errors.h"
#include "core/runtime_root.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace parlomo;
using namespace parlomo::cli;
using namespace std::chrono_literals;
using parlomo::testing::FakeService;
using parlomo::testing::TempDir;

namespace {

// A private runtime directory with the socket inside.
struct Runtime {
    TempDir dir{"parlomo-run"};
    ServiceAddress address;
    // The mode is set after creation because create_directory's mode follows the umask, and the
    // client refuses anything looser than 0700.
    Runtime() {
        fs::create_directory(dir / "run");
        fs::permissions(dir / "run", fs::perms(0700));
        address = ServiceAddress{dir / "run", dir / "run/parlomo.sock"};
    }
};

// Returns "" when body throws nothing, so a test that expects a message fails visibly instead of
// passing silently.
template <typename F>
std::string error_of(F body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The exact refusal text for a runtime directory that is too open, owned by someone else, or a
// symbolic link; the path is printed as given.
std::string socket_directory_message(const fs::path& path) {
    return "Le répertoire de la socket Parlomo (" + path.string() +
           ") n'appartient pas à cet utilisateur ou reste ouvert aux autres comptes. Définissez XDG_RUNTIME_DIR puis "
           "relancez.";
}

}  // namespace

TEST(ServiceClient, sends_one_line_and_returns_the_answer_in_order) {
    Runtime rt;
    FakeService service(rt.address.socket_path, FakeService::Mode::Answer,
                        "{\"ok\": true, \"status\": \"Prêt\", \"elapsed_ms\": 0, \"a\": null}\n");
    Json answer = send_daemon("toggle", rt.address);
    EXPECT_EQ(answer.dump(), R"({"ok":true,"status":"Prêt","elapsed_ms":0,"a":null})");
    // The request is the command word plus one newline, sent once, and the client closes its
    // connection after reading.
    EXPECT_EQ(service.requests(), std::vector<std::string>{"toggle\n"});
    EXPECT_TRUE(service.clients_closed());
}

TEST(ServiceClient, silent_peer_gives_not_started_after_the_time_out_with_the_time_out_as_its_cause) {
    Runtime rt;
    FakeService service(rt.address.socket_path, FakeService::Mode::Silent);
    auto start = std::chrono::steady_clock::now();
    std::string message;
    bool timed_out = false;
    try {
        send_daemon("status", rt.address);
    } catch (const UnansweredError& error) {
        message = error.what();
        // The service took the request: what became of the answer is kept for the caller.
        try {
            std::rethrow_if_nested(error);
        } catch (const TimeoutError&) {
            timed_out = true;
        } catch (...) {
        }
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(message, SERVICE_NOT_STARTED);
    EXPECT_TRUE(timed_out);
    // Together with the 6s bound, this pins the client's wait for an answer near three seconds,
    // with some slack for the clock.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 6s);
}

TEST(ServiceClient, peer_closing_without_answer_is_a_decoding_error) {
    Runtime rt;
    FakeService service(rt.address.socket_path, FakeService::Mode::CloseWithoutAnswer);
    // Closing without an answer is a DecodeError, not the not-started case; the second call checks
    // that its message differs.
    EXPECT_THROW(send_daemon("status", rt.address), DecodeError);
    try {
        send_daemon("status", rt.address);
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()), SERVICE_NOT_STARTED);
    }
}

TEST(ServiceClient, bad_answers_are_decoding_errors) {
    // A truncated JSON, an invalid UTF-8 byte, and a second line after a valid answer each count
    // as a bad answer.
    for (const char* bytes : {"{\"ok\": tr", "\xff\n", "{\"ok\": true}\n{"}) {
        Runtime rt;
        FakeService service(rt.address.socket_path, FakeService::Mode::Answer, bytes);
        EXPECT_THROW(send_daemon("status", rt.address), DecodeError) << bytes;
    }
}

TEST(ServiceClient, unreachable_sockets_give_not_started) {
    Runtime rt;
    // No socket file at all.
    EXPECT_EQ(error_of([&] { send_daemon("status", rt.address); }), SERVICE_NOT_STARTED);
    // A socket file left behind by a service that died: connection refused.
    { FakeService gone(rt.address.socket_path, FakeService::Mode::Answer, "{}"); }
    ASSERT_TRUE(fs::exists(rt.address.socket_path));
    EXPECT_EQ(error_of([&] { send_daemon("status", rt.address); }), SERVICE_NOT_STARTED);
    // A socket path longer than a Unix socket address can hold.
    ServiceAddress too_long = rt.address;
    // Two hundred characters overflow the path field of a Unix socket address, so the client
    // cannot connect; this is still reported as not started.
    too_long.socket_path = rt.address.runtime_root / std::string(200, 's');
    EXPECT_EQ(error_of([&] { send_daemon("status", too_long); }), SERVICE_NOT_STARTED);
}

TEST(ServiceClient, missing_runtime_directory_gives_not_started_and_creates_nothing) {
    TempDir dir;
    ServiceAddress address{dir / "run", dir / "run/parlomo.sock"};
    EXPECT_EQ(error_of([&] { send_daemon("status", address); }), SERVICE_NOT_STARTED);
    // The client never creates the missing runtime directory.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ServiceClient, runtime_directory_must_be_private_to_the_user) {
    TempDir dir;
    // Group bits, an others search bit, the sticky bit, and world bits: any mode other than
    // exactly 0700 is refused.
    for (fs::perms mode : {fs::perms(0750), fs::perms(0701), fs::perms(01700), fs::perms(0755)}) {
        fs::path run = dir / "run";
        fs::create_directory(run);
        fs::permissions(run, mode);
        EXPECT_EQ(error_of([&] { send_daemon("status", ServiceAddress{run, run / "parlomo.sock"}); }),
                  socket_directory_message(run));
        fs::remove(run);
    }
    fs::create_directory(dir / "private");
    fs::permissions(dir / "private", fs::perms(0700));
    fs::create_directory_symlink(dir / "private", dir / "link");
    // A link to a valid private directory is still refused, and the message names the link, not
    // its target.
    EXPECT_EQ(error_of([&] { require_private_runtime_root(dir / "link"); }), socket_directory_message(dir / "link"));
    EXPECT_NO_THROW(require_private_runtime_root(dir / "private"));

    // Another account's directory, even of mode 0700.
    if (::getuid() == 0) {
        fs::create_directory(dir / "other");
        fs::permissions(dir / "other", fs::perms(0700));
        ASSERT_EQ(::chown((dir / "other").c_str(), 65534, 65534), 0);
        EXPECT_EQ(error_of([&] { require_private_runtime_root(dir / "other"); }),
                  socket_directory_message(dir / "other"));
    }
}
