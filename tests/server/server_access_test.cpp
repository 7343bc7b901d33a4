// The server executable's place, the access key and the access record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "server/server_access.h"
#include "support/failure_of.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace parlomo {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The exact message expected whenever PARLOMO_SERVER_TOKEN holds a non-blank value outside the
// accepted form; several checks compare against it, so it must match the thrown text word for
// word.
const std::string BAD_ENV_TOKEN = "PARLOMO_SERVER_TOKEN doit contenir 16 à 256 caractères sûrs.";
// Mixes letters, digits and the four punctuation marks the checker accepts; its 35 characters fall
// inside the 32-to-256 range that a stored key must have, as the rows of the stored-content test
// show.
const std::string VALID_KEY = "Ab0._~-Ab0._~-Ab0._~-Ab0._~-Ab0._~-";  // 35 safe characters

using testing::failure_of;

// Recognises a freshly generated key: exactly 43 characters, all accepted by is_safe_server_token
// with both bounds at 43, and neither '.' nor '~'. VALID_KEY contains both, so a key read back
// from it can never pass as new.
bool is_new_key(const std::string& key) {
    return key.size() == 43 && is_safe_server_token(key, 43, 43) && key.find_first_of(".~") == std::string::npos;
}

// Each row sets PARLOMO_SERVER_TOKEN and expects either the trimmed value or BAD_ENV_TOKEN. The
// rows trace the bounds: 15 'k' fails, 16 and 256 pass, and 257 fails. Blanks and a newline around
// the value are trimmed, while '+', '/', '=', an inner space or a non-ASCII byte pair is refused.
TEST(AccessKey, environment_key_is_checked_and_never_touches_the_file) {
    // An empty expected key: refused.
    struct Row { std::string value; std::string key; };
    // Every character the checker accepts, 66 in all, so a single row shows that the whole
    // alphabet passes.
    const std::string safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._~-";
    const std::string k20(20, 'k');
    for (const Row& row : std::vector<Row>{
             {std::string(15, 'k'), ""},
             {std::string(16, 'k'), std::string(16, 'k')},
             {std::string(256, 'k'), std::string(256, 'k')},
             {std::string(257, 'k'), ""},
             {safe, safe},
             {"  " + k20 + " \n", k20},
             {k20 + "+", ""},
             {k20 + "/", ""},
             {k20 + "=", ""},
             {"kkkkkkkkkk kkkkkkkkkk", ""},
             {k20 + "\xc3\xa9", ""},
         }) {
        // Each row gets a fresh directory, so it cannot see a file left behind by an earlier row.
        TempDir dir;
        const fs::path data = dir / "data";
        auto env = fixed_environment({{"PARLOMO_SERVER_TOKEN", row.value}});
        if (!row.key.empty()) {
            EXPECT_EQ(load_or_create_integrated_server_token(env, data), row.key);
        } else {
            EXPECT_EQ(failure_of<RuntimeError>([&] { load_or_create_integrated_server_token(env, data); }), BAD_ENV_TOKEN)
                << row.value;
        }
        // This holds for accepted and refused rows alike: the environment path neither reads nor
        // creates the data directory.
        EXPECT_FALSE(fs::exists(data)) << "nothing created for " << row.value;
    }

    // A value of blanks alone counts as unset: the file's key is used.
    TempDir dir;
    // The directory and file are given private modes before the call, so only the blank value is
    // under test here.
    fs::create_directory(dir / "data");
    ::chmod((dir / "data").c_str(), 0700);
    write_file(dir / "data" / "integrated-server-token.txt", VALID_KEY + "\n");
    ::chmod((dir / "data" / "integrated-server-token.txt").c_str(), 0600);
    // " \t " trims to nothing, so it behaves as unset, and the stored VALID_KEY comes back without
    // its trailing newline.
    EXPECT_EQ(load_or_create_integrated_server_token(fixed_environment({{"PARLOMO_SERVER_TOKEN", " \t "}}), dir / "data"),
              VALID_KEY);
}

// With no environment key and no file, a key is generated and written with one trailing newline.
// The file is made 0600 and the data directory 0700, and the missing parent "a" is created along
// the way.
TEST(AccessKey, a_new_key_is_stored_privately_and_read_back) {
    TempDir dir;
    const fs::path data = dir / "a" / "data";
    const fs::path file = data / "integrated-server-token.txt";
    auto env = fixed_environment({});
    const std::string key = load_or_create_integrated_server_token(env, data);
    EXPECT_TRUE(is_new_key(key)) << key;
    EXPECT_EQ(read_file(file), key + "\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(data), 0700u);
    // A second call reads the stored key back instead of making another one.
    EXPECT_EQ(load_or_create_integrated_server_token(env, data), key);
    // A different data directory gets its own key, distinct from the first.
    EXPECT_NE(load_or_create_integrated_server_token(env, dir / "other"), key);
    // Nothing else is left in the directory (no temporary or lock file).
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

// Rows with an expected key show what the file reader keeps: blanks, CR and LF around the key are
// trimmed, and 32 to 256 characters pass. Lengths 20, 31 and 257 fail, so the file's minimum is
// stricter than the environment's 16. Empty, blank-only, inner-space and '+' contents are
// replaced.
TEST(AccessKey, stored_content_is_kept_when_valid_and_replaced_otherwise) {
    // An empty expected key: replaced by a new one.
    struct Row { std::string content; std::string key; };
    const std::string k32(32, 'k'), k256(256, 'k');
    for (const Row& row : std::vector<Row>{
             {VALID_KEY + "\r\n", VALID_KEY},
             {VALID_KEY, VALID_KEY},
             {"  " + VALID_KEY + "\n\n", VALID_KEY},
             {k32 + "\n", k32},
             {k256 + "\n", k256},
             {std::string(20, 'k') + "\n", ""},  // enough for the environment, too short for the file
             {std::string(31, 'k'), ""},
             {std::string(257, 'k'), ""},
             {"", ""},
             {"\n", ""},
             {std::string(20, 'k') + " " + std::string(20, 'k'), ""},
             {std::string(40, 'k') + "+", ""},
         }) {
        TempDir dir;
        const fs::path file = dir / "integrated-server-token.txt";
        ::chmod(dir.path().c_str(), 0700);
        // The file starts at 0644, so the 0600 check at the end shows that the mode is tightened
        // even when the content is kept.
        write_file(file, row.content);
        ::chmod(file.c_str(), 0644);
        const std::string key = load_or_create_integrated_server_token(fixed_environment({}), dir.path());
        if (!row.key.empty()) {
            EXPECT_EQ(key, row.key);
            // A kept key leaves the file's bytes untouched, including a CR, extra blanks or a
            // missing newline.
            EXPECT_EQ(read_file(file), row.content) << "a valid file is left as it is";
        } else {
            EXPECT_TRUE(is_new_key(key)) << row.content;
            // A replacement is written as the new key followed by one newline.
            EXPECT_EQ(read_file(file), key + "\n");
        }
        EXPECT_EQ(mode_of(file), 0600u);
    }
}

// Three kinds of key file raise an exception and are left exactly as they were: a symlink
// (IOError), a file holding a 0xff byte (DecodeError), and a directory (IOError). A data directory
// that is a symlink is refused as well.
TEST(AccessKey, refuses_links_and_undecodable_files_without_writing) {
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0700);
    const fs::path file = data / "integrated-server-token.txt";
    auto env = fixed_environment({});

    write_file(dir / "elsewhere.txt", VALID_KEY + "\n");
    // The link points at a valid key, so the refusal comes from the file being a link, not from
    // its content.
    fs::create_symlink(dir / "elsewhere.txt", file);
    EXPECT_EQ(failure_of<IOError>([&] { load_or_create_integrated_server_token(env, data); }),
              "Fichier privé Parlomo invalide : " + file.string());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read_file(dir / "elsewhere.txt"), VALID_KEY + "\n");

    fs::remove(file);
    write_file(file, std::string(40, 'k') + "\xff\n");
    // Unlike the invalid contents in the previous test, undecodable bytes raise an error instead
    // of being overwritten.
    EXPECT_THROW(load_or_create_integrated_server_token(env, data), DecodeError);
    EXPECT_EQ(read_file(file), std::string(40, 'k') + "\xff\n");

    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(failure_of<IOError>([&] { load_or_create_integrated_server_token(env, data); }),
              "Fichier privé Parlomo invalide : " + file.string());

    // A data directory that is a link is refused too.
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_EQ(failure_of<IOError>([&] { load_or_create_integrated_server_token(env, dir / "linked"); }),
              "Répertoire privé Parlomo invalide : " + (dir / "linked").string());
    // An empty target directory shows that nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

// Processes that find no valid key at the same moment must all end with the one key that is
// stored, whether the file was missing or held something invalid.
TEST(AccessKey, processes_racing_for_a_new_key_agree_on_the_stored_one) {
    // Eight processes race in each of six rounds. Odd rounds start with a file holding
    // "too-short", so both a missing file and invalid content are raced.
    constexpr int PROCESSES = 8;
    for (int round = 0; round < 6; ++round) {
        TempDir dir;
        const fs::path data = dir / "data";
        if (round % 2 == 1) {
            fs::create_directory(data);
            ::chmod(data.c_str(), 0700);
            write_file(data / "integrated-server-token.txt", "too-short\n");
        }
        // go is a start barrier: every child blocks reading it until all write ends close, and
        // then they all see end-of-file at once. keys carries one line per child back to the
        // parent.
        int go[2], keys[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(keys), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < PROCESSES; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                // Each child first closes its own copy of go's write end; otherwise the barrier
                // read could never reach end-of-file.
                char c;
                (void)::read(go[0], &c, 1);  // all start when the pipe closes
                std::string line;
                try {
                    // A failure is turned into an "error: " line instead of ending the child, so
                    // it shows up as a second distinct value in the set.
                    line = load_or_create_integrated_server_token(fixed_environment({}), data);
                } catch (const std::exception& error) {
                    line = std::string("error: ") + error.what();
                }
                line += "\n";
                (void)::write(keys[1], line.data(), line.size());
                // _exit ends the forked copy without running exit handlers or static destructors.
                _exit(0);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(keys[1]);
        ::close(go[1]);
        // The read loop ends only when every write end of keys is closed, which means the parent's
        // own end and each child's end once it exits.
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(keys[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
        ::close(keys[0]);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

        std::set<std::string> distinct;
        int count = 0;
        // Splits the output on '\n' and counts the lines; a trailing fragment without a newline is
        // neither counted nor stored.
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1, ++count) {
            distinct.insert(all.substr(at, end - at));
        }
        // One line per process, all equal and equal to the stored file, means every racer returned
        // the single key that was kept.
        EXPECT_EQ(count, PROCESSES);
        ASSERT_EQ(distinct.size(), 1u) << all;
        EXPECT_EQ(read_file(data / "integrated-server-token.txt"), *distinct.begin() + "\n");
    }
}

// Resolution order: a non-blank PARLOMO_INTEGRATED_SERVER_RUNTIME decides alone. Otherwise a
// regular downloaded file under data/runtime/server is used, then the packaged copy in a server
// directory above the program's, and finally the downloaded path even if it does not exist.
TEST(ServerExecutable, is_found_through_the_environment_the_download_or_the_package) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path downloaded = data / "runtime" / "server" / "parlomo-server";
    const fs::path program = dir / "opt" / "parlomo" / "bin" / "parlomo";
    const fs::path packaged = dir / "opt" / "server" / "parlomo-server";
    fs::create_directories(dir / "named");
    fs::create_directories(dir / "home" / "srv");

    // HOME is always added, so "~" expands into the temporary directory. prog defaults to program,
    // whose packaged copy is dir/opt/server/parlomo-server.
    auto path_with = [&](std::map<std::string, std::string> env, const fs::path& prog = {}) {
        env.emplace("HOME", (dir / "home").string());
        return integrated_server_path(fixed_environment(env), data, prog.empty() ? program : prog);
    };

    // With neither copy, the downloaded path although it does not exist.
    EXPECT_EQ(path_with({}), downloaded);
    fs::create_directories(packaged.parent_path());
    write_file(packaged, "#!/bin/sh\n");
    EXPECT_EQ(path_with({}), packaged);
    fs::create_directories(downloaded);  // a directory in the downloaded place does not count
    EXPECT_EQ(path_with({}), packaged);
    fs::remove(downloaded);
    write_file(downloaded, "#!/bin/sh\n");
    // A regular downloaded file wins over the packaged copy.
    EXPECT_EQ(path_with({}), downloaded);
    fs::remove(downloaded);

    // The packaged copy lies two levels above the program's directory: /a/b/parlomo looks in
    // /server, /a/parlomo has no packaged copy.
    EXPECT_EQ(path_with({}, "/tmp/parlomo"), downloaded);
    // Without a packaged copy beside these programs, the missing downloaded path is the answer.
    EXPECT_EQ(path_with({}, "/a/b/parlomo"), downloaded);  // /server/parlomo-server does not exist

    // The environment decides alone, whatever it names.
    EXPECT_EQ(path_with({{"PARLOMO_INTEGRATED_SERVER_RUNTIME", (dir / "named").string()}}),
              dir / "named" / "parlomo-server");
    // Surrounding blanks are trimmed. A path that does not exist comes back as it is, with no
    // executable name appended, unlike the existing directory named just above.
    EXPECT_EQ(path_with({{"PARLOMO_INTEGRATED_SERVER_RUNTIME", " " + (dir / "missing").string() + " "}}),
              dir / "missing");
    // "~" is expanded with HOME, and since srv is a directory, parlomo-server is appended.
    EXPECT_EQ(path_with({{"PARLOMO_INTEGRATED_SERVER_RUNTIME", "~/srv"}}), dir / "home" / "srv" / "parlomo-server");
    // A relative value comes back relative, not resolved against any directory.
    EXPECT_EQ(path_with({{"PARLOMO_INTEGRATED_SERVER_RUNTIME", "bin/parlomo-server"}}), fs::path("bin/parlomo-server"));
    // A blank value counts as unset, so the packaged copy is found again.
    EXPECT_EQ(path_with({{"PARLOMO_INTEGRATED_SERVER_RUNTIME", "   "}}), packaged);
}

// When a named location cannot be examined, the call raises IOError carrying EACCES instead of
// treating the location as missing.
TEST(ServerExecutable, a_location_that_cannot_be_examined_is_an_error) {
    // The directory is built under a root others can reach, so the unprivileged user can get as
    // far as dir.
    TempDir dir{"parlomo-test", testing::temp_root_others_can_reach()};
    fs::create_directories(dir / "locked" / "srv");
    ::chmod(dir.path().c_str(), 0755);
    // Not even its owner may search it; root, who may, looks as "nobody".
    ::chmod((dir / "locked").c_str(), 0);
    // Every call goes through the variable, so the downloaded and packaged places play no part.
    const auto path_named = [&](const fs::path& named) {
        return integrated_server_path(fixed_environment({{"PARLOMO_INTEGRATED_SERVER_RUNTIME", named.string()}}),
                                      dir / "data", "/a/b/c/parlomo");
    };
    // The lambda runs as an unprivileged user and its return value becomes code: 0 means the
    // expected outcome, while 1, 2 and 3 each mark a different way it went wrong.
    int code = testing::as_unprivileged_user([&] {
        // The folder itself can be looked at: the refusal is its own, not that of the way to it.
        if (path_named(dir / "locked") != dir / "locked" / "parlomo-server") return 3;
        // locked/srv needs search permission on locked, which mode 0 denies, so looking at it must
        // fail.
        try {
            path_named(dir / "locked" / "srv");
        } catch (const IOError& error) {
            return error.code() == EACCES ? 0 : 1;
        }
        return 2;
    });
    EXPECT_EQ(code, 0);
}

// The result is a two-member JSON object built from the port, the host in probes.env and the key
// stored under the data directory, with "url" first.
TEST(AccessRecord, gives_the_address_then_the_key) {
    TempDir dir;
    HostProbes probes;
    probes.env = fixed_environment({{"PARLOMO_SERVER_HOST", "192.168.1.20"}});
    Json access = integrated_server_access(8765, probes, dir / "data");
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access.begin().key(), "url");
    EXPECT_EQ(access["url"], "ws://192.168.1.20:8765/v1/realtime");
    // The file holds a new 43-character key plus a newline; substr drops the newline.
    EXPECT_EQ(access["token"], read_file(dir / "data" / "integrated-server-token.txt").substr(0, 43));

    // An address that fails leaves the key alone: nothing is read or made.
    for (int port : {0, 65536}) {
        // 0 and 65536 sit just outside 1..65535. The port is rejected before any key work, since
        // dir/"fresh" is still absent afterwards.
        EXPECT_EQ(failure_of<ValueError>([&] { integrated_server_access(port, probes, dir / "fresh"); }),
                  "Le port du serveur doit être compris entre 1 et 65535.");
    }
    probes.env = fixed_environment({{"PARLOMO_SERVER_HOST", "127.0.0.1"}, {"PARLOMO_SERVER_TOKEN", "short"}});
    // A bad environment key still fails with a loopback host, and nothing is created.
    EXPECT_THROW(integrated_server_access(8765, probes, dir / "fresh"), RuntimeError);
    EXPECT_FALSE(fs::exists(dir / "fresh"));

    probes.env = fixed_environment({{"PARLOMO_SERVER_HOST", "10.0.0.7"}, {"PARLOMO_SERVER_TOKEN", "short"}});
    // With a private-network host, the same bad key yields exactly BAD_ENV_TOKEN.
    EXPECT_EQ(failure_of<RuntimeError>([&] { integrated_server_access(8765, probes, dir / "fresh"); }), BAD_ENV_TOKEN);
}

}  // namespace
}  // namespace parlomo
