/*
 * Tests the archive that persist_update_notice keeps under the data directory's updates/notices
 * folder. Each notice gets a text file and a signed-token file, named after the notice id, and
 * both are written once with private modes. Later persists check the stored pair against the
 * policy and refuse tampered, linked or non-regular entries without rewriting them. The decision
 * and presented-marker files, the write-once helper with and without hard links, races between
 * processes, and cleanup after a failed write are covered too. Every test builds a fresh Archive,
 * whose policy and tokens come from the test signer.
 */
#include "update/notice_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "core/errors.h"
#include "core/private_files.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "update/notice_text.h"
#include "update/update_test_support.h"

namespace fs = std::filesystem;

namespace parlomo {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Expected messages for a stored file that disagrees with what would be written, and for a stored
// token whose policy disagrees with the current one.
constexpr const char* ALTERED = "Archive d'avis de mise à jour altérée.";
constexpr const char* INCONSISTENT = "Archive d'avis de mise à jour incohérente.";

// Returns the what() of any std::exception that the call throws, or "no error" when it returns
// normally, so message checks can use EXPECT_EQ or a substring search. Other thrown types still
// propagate.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Sorted so the result does not depend on directory iteration order; the tests use it to show that
// no temporary or stray file remains.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A data directory with the archive of the test notice; tokens signed by the test key.
struct Archive {
    // Each Archive gets its own temporary data directory, so rows and tests never share files.
    TempDir data{"parlomo-notices"};
    UpdateTrust trust = testing::test_signer().trust();
    Json keys = testing::necessary_policy_keys();
    UpdatePolicy policy = parse_update_policy(keys, trust);
    // notice_token and manifest_token are different signed tokens whose payloads are built from
    // the same keys, so both carry the same policy.
    std::string notice_token = testing::test_signer().token(testing::notice_payload(keys));
    std::string manifest_token = testing::test_signer().token(testing::manifest_payload(keys));

    fs::path directory() const { return data / "updates/notices"; }
    // Every archive file is the notice id plus a suffix, for example ".txt", ".jwt", ".decision"
    // or ".presented".
    fs::path file(const char* suffix) const { return directory() / (policy.notice_id + suffix); }
    void persist(const std::string& token) const { persist_update_notice(policy, token, data.path(), trust); }
    std::string persist_message(const std::string& token) const {
        return message_of([&] { persist(token); });
    }
};

TEST(NoticeArchive, first_archiving_writes_private_text_and_token_once) {
    Archive archive;
    // Removing the whole data directory makes persist create every missing level itself, including
    // the 0700 notices directory.
    fs::remove_all(archive.data.path());
    archive.persist(archive.notice_token);

    EXPECT_EQ(mode_of(archive.directory()), 0700u);
    EXPECT_EQ(mode_of(archive.file(".txt")), 0600u);
    EXPECT_EQ(mode_of(archive.file(".jwt")), 0600u);
    // The text file holds the French text, then a separator line, then the English text, with no
    // final line end added.
    EXPECT_EQ(read_file(archive.file(".txt")), update_notice_text(archive.policy, true) + "\n--- ENGLISH ---\n" +
                                                  update_notice_text(archive.policy, false));
    EXPECT_EQ(read_file(archive.file(".jwt")), archive.notice_token);
    EXPECT_EQ(names_in(archive.directory()),
              (std::vector<std::string>{archive.policy.notice_id + ".jwt", archive.policy.notice_id + ".txt"}));

    // Again with the same token, then with the manifest's token of the same policy: nothing
    // changes and the first token stays.
    struct stat before {};
    // The inode is recorded so the test can show that later persists leave the same file in place
    // and do not replace it with an equal copy.
    ASSERT_EQ(::stat(archive.file(".jwt").c_str(), &before), 0);
    archive.persist(archive.notice_token);
    // A different token of the same policy is accepted, but the first stored token is kept.
    archive.persist(archive.manifest_token);
    EXPECT_EQ(read_file(archive.file(".jwt")), archive.notice_token);
    struct stat after {};
    ASSERT_EQ(::stat(archive.file(".jwt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was not replaced";
    EXPECT_EQ(names_in(archive.directory()).size(), 2u) << "no temporary file remains";
}

TEST(NoticeArchive, an_existing_write_once_file_keeps_its_mode) {
    Archive archive;
    archive.persist(archive.notice_token);
    // A persist that finds matching content leaves the mode alone. Only files it creates get 0600.
    ASSERT_EQ(::chmod(archive.file(".txt").c_str(), 0640), 0);
    archive.persist(archive.notice_token);
    EXPECT_EQ(mode_of(archive.file(".txt")), 0640u);
    EXPECT_EQ(mode_of(archive.directory()), 0700u);
}

TEST(NoticeArchive, tampering_with_archived_files_is_detected) {
    struct Row {
        const char* name;
        std::function<void(const Archive&)> tamper;
        std::string expected;
    };
    // Each row tampers with a freshly archived pair, and then a persist with the manifest token
    // must fail with the expected message, which is searched for as a substring. White space
    // around the stored token is tolerated, so that row expects no error.
    const std::vector<Row> rows{
        {"token with white space and line ends around it",
         [](const Archive& a) { write_file(a.file(".jwt"), "\n  " + a.notice_token + "\r\n"); }, "no error"},
        {"text edited by hand",
         [](const Archive& a) { write_file(a.file(".txt"), read_file(a.file(".txt")) + " "); }, ALTERED},
        {"text with CR LF line ends",
         [](const Archive& a) {
             std::string text = read_file(a.file(".txt"));
             std::string crlf;
             // Only the line ends change, and that is still reported as altered, so the text
             // comparison is byte for byte.
             for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             write_file(a.file(".txt"), crlf);
         },
         ALTERED},
        {"text with a word added",
         [](const Archive& a) { write_file(a.file(".txt"), read_file(a.file(".txt")) + " é"); }, ALTERED},
        {"text cut short",
         [](const Archive& a) { write_file(a.file(".txt"), read_file(a.file(".txt")).substr(0, 10)); }, ALTERED},
        {"text not UTF-8", [](const Archive& a) { write_file(a.file(".txt"), "\xff\xfe"); }, "invalid UTF-8"},
        {"token edited in its payload",
         [](const Archive& a) {
             std::string token = a.notice_token;
             // Five characters past the first dot lands inside the payload segment. Swapping that
             // character between A and B changes the payload, so the signature no longer matches.
             const size_t at = token.find('.') + 5;
             token[at] = token[at] == 'A' ? 'B' : 'A';
             write_file(a.file(".jwt"), token);
         },
         "Signature invalide."},
        {"token replaced by one of another key",
         [](const Archive& a) { write_file(a.file(".jwt"), testing::other_signer().token(testing::notice_payload(a.keys))); },
         "Signature invalide."},
        {"token of a policy that differs only in what the text does not show",
         [](const Archive& a) {
             Json keys = a.keys;
             // The token is validly signed and the text does not change, but the token's policy no
             // longer equals the one being archived.
             keys["reason_code"] = "other_reason";
             write_file(a.file(".jwt"), testing::test_signer().token(testing::notice_payload(keys)));
         },
         INCONSISTENT},
        {"token whose payload is no valid policy",
         [](const Archive& a) { write_file(a.file(".jwt"), testing::test_signer().token(Json{{"v", 1}})); },
         "Politique de mise à jour invalide."},
        {"token emptied", [](const Archive& a) { write_file(a.file(".jwt"), ""); }, "Jeton signé illisible."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Archive archive;
        archive.persist(archive.notice_token);
        row.tamper(archive);
        // Snapshots taken after tampering show that the failed persist rewrites neither file.
        const std::string txt = read_file(archive.file(".txt"));
        const std::string jwt = read_file(archive.file(".jwt"));
        // The manifest token is used so that a match cannot rest on comparing the new token string
        // with the stored one.
        const std::string message = archive.persist_message(archive.manifest_token);
        EXPECT_NE(message.find(row.expected), std::string::npos) << message;
        EXPECT_EQ(read_file(archive.file(".txt")), txt) << "archived files are never rewritten";
        EXPECT_EQ(read_file(archive.file(".jwt")), jwt);
        EXPECT_EQ(names_in(archive.directory()).size(), 2u) << "no temporary file remains";
    }
}

TEST(NoticeArchive, a_differing_text_stops_archiving_before_the_token) {
    Archive archive;
    // A wrong text already in place makes persist fail before the token is written, so no .jwt
    // file appears.
    ensure_private_directory(archive.directory());
    write_file(archive.file(".txt"), "another notice");
    EXPECT_EQ(archive.persist_message(archive.notice_token), ALTERED);
    EXPECT_FALSE(fs::exists(archive.file(".jwt")));
}

TEST(NoticeArchive, links_and_other_entries_in_the_archives_place_are_refused) {
    struct Row {
        const char* name;
        std::function<void(const Archive&)> plant;
        std::string expected;
    };
    // Each row plants something other than a regular file, or other than a real directory, at an
    // archive path. The messages are checked by prefix only.
    const std::vector<Row> rows{
        {"link at the text",
         [](const Archive& a) {
             write_file(a.data / "elsewhere", update_notice_text(a.policy, true));
             // The link points at the correct French text, and it is refused all the same, so the
             // check is on the entry's type and not on its content.
             fs::create_symlink(a.data / "elsewhere", a.file(".txt"));
         },
         "Fichier privé Parlomo invalide : "},
        {"dangling link at the token", [](const Archive& a) { fs::create_symlink(a.data / "nowhere", a.file(".jwt")); },
         "Fichier privé Parlomo invalide : "},
        {"link at the token to a valid token",
         [](const Archive& a) {
             write_file(a.data / "token", a.notice_token);
             fs::create_symlink(a.data / "token", a.file(".jwt"));
         },
         "Fichier privé Parlomo invalide : "},
        {"FIFO at the text", [](const Archive& a) { ASSERT_EQ(::mkfifo(a.file(".txt").c_str(), 0600), 0); },
         "Fichier privé Parlomo invalide : "},
        {"directory at the token", [](const Archive& a) { fs::create_directory(a.file(".jwt")); },
         "Fichier privé Parlomo invalide : "},
        {"link in place of the archive directory",
         [](const Archive& a) {
             // Removes the empty directory that ensure_private_directory just made, so a link can
             // take its place.
             fs::remove(a.directory());
             fs::create_directory(a.data / "other");
             fs::create_symlink(a.data / "other", a.directory());
         },
         "Répertoire privé Parlomo invalide : "},
        {"file in place of the archive directory",
         [](const Archive& a) {
             fs::remove(a.directory());
             write_file(a.directory(), "");
         },
         "Répertoire privé Parlomo invalide : "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Archive archive;
        ensure_private_directory(archive.directory());
        row.plant(archive);
        EXPECT_NE(archive.persist_message(archive.notice_token).find(row.expected), std::string::npos)
            << archive.persist_message(archive.notice_token);
    }

    // The decision and the marker are refused the same way.
    Archive archive;
    // Both the decision file and the marker are links to one file. Each of the four calls below
    // must be refused, and the target keeps its content.
    ensure_private_directory(archive.directory());
    write_file(archive.data / "decision", "accepted");
    fs::create_symlink(archive.data / "decision", archive.file(".decision"));
    fs::create_symlink(archive.data / "decision", archive.file(".presented"));
    const std::string invalid = "Fichier privé Parlomo invalide : ";
    EXPECT_NE(message_of([&] { read_update_decision(archive.policy, archive.data.path()); }).find(invalid),
              std::string::npos);
    EXPECT_NE(message_of([&] { write_update_decision(archive.policy, "later", archive.data.path()); }).find(invalid),
              std::string::npos);
    EXPECT_NE(message_of([&] { update_notice_presented(archive.policy, archive.data.path()); }).find(invalid),
              std::string::npos);
    EXPECT_NE(message_of([&] { mark_update_notice_presented(archive.policy, archive.data.path()); }).find(invalid),
              std::string::npos);
    EXPECT_EQ(read_file(archive.data / "decision"), "accepted") << "nothing written through a link";
}

TEST(NoticeArchive, decisions_are_stored_whole_and_read_strictly) {
    Archive archive;
    const fs::path& data = archive.data.path();
    // No decision file yet reads as no decision, not as an error.
    EXPECT_EQ(read_update_decision(archive.policy, data), std::nullopt);

    write_update_decision(archive.policy, "later", data);
    EXPECT_EQ(read_update_decision(archive.policy, data), "later");
    write_update_decision(archive.policy, "accepted", data);
    EXPECT_EQ(read_file(archive.file(".decision")), "accepted");
    EXPECT_EQ(mode_of(archive.file(".decision")), 0600u);
    // Writing a decision creates only the decision file, never the notice text or token.
    EXPECT_EQ(names_in(archive.directory()), std::vector<std::string>{archive.policy.notice_id + ".decision"});

    // Writes accept only the exact lowercase words; a different case, an empty string or a
    // trailing line end is refused before anything is stored.
    for (const char* refused : {"closed", "install", "Accepted", "", "later\n"}) {
        EXPECT_EQ(message_of([&] { write_update_decision(archive.policy, refused, data); }),
                  "Décision de mise à jour invalide.")
            << refused;
    }
    EXPECT_EQ(read_file(archive.file(".decision")), "accepted") << "a refused value leaves the stored one";

    struct Row {
        std::string content;
        std::optional<std::string> decision;  // none: the read fails
    };
    // Reads trim surrounding white space, including CR LF, but still need exactly one known
    // lowercase word. The 5000-space row would be valid once trimmed, yet it is refused.
    const std::vector<Row> rows{
        {"later\n", "later"}, {" refused \r\n", "refused"}, {"accepted", "accepted"}, {"Later", std::nullopt},
        {"", std::nullopt},   {"later later", std::nullopt}, {std::string(5000, ' ') + "later", std::nullopt},
    };
    for (const auto& row : rows) {
        write_file(archive.file(".decision"), row.content);
        if (row.decision) {
            EXPECT_EQ(read_update_decision(archive.policy, data), row.decision) << row.content;
        } else {
            EXPECT_EQ(message_of([&] { read_update_decision(archive.policy, data); }),
                      "Décision de mise à jour locale invalide.")
                << row.content;
        }
    }
}

TEST(NoticeArchive, the_decision_file_is_replaced_through_a_temporary_of_its_own) {
    Archive archive;
    const fs::path& data = archive.data.path();
    write_update_decision(archive.policy, "later", data);
    // A link planted at the temporary name a fixed scheme would use is never written through.
    write_file(archive.data / "victim", "untouched");
    // The link sits at the ".decision.tmp" name. The write must neither follow it nor remove it,
    // and the victim must stay unchanged.
    fs::create_symlink(archive.data / "victim", archive.file(".decision.tmp"));
    write_update_decision(archive.policy, "refused", data);
    EXPECT_EQ(read_file(archive.data / "victim"), "untouched");
    EXPECT_EQ(read_update_decision(archive.policy, data), "refused");

    // Two windows answering at once: the file always holds one whole decision.
    const int writers = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < writers; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                // Even-numbered children write "accepted" and odd-numbered ones "later". "refused"
                // stays possible for reads made before any child has written.
                for (int n = 0; n < 50; ++n) write_update_decision(archive.policy, i % 2 ? "later" : "accepted", data);
            } catch (...) {
                code = 1;
            }
            // _exit ends the child without running the test framework's exit handlers, and the
            // exit code carries the result back.
            _exit(code);
        }
        children.push_back(pid);
    }
    for (int n = 0; n < 200; ++n) {
        const auto decision = read_update_decision(archive.policy, data);
        ASSERT_TRUE(decision == "later" || decision == "accepted" || decision == "refused");
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> names = names_in(archive.directory());
    // No temporary file survives the concurrent writes.
    EXPECT_EQ(names.size(), 2u) << "only the decision and the planted link remain";
}

TEST(NoticeArchive, the_presented_marker_is_written_once) {
    Archive archive;
    const fs::path& data = archive.data.path();
    // Without a marker file the notice counts as not yet presented.
    EXPECT_FALSE(update_notice_presented(archive.policy, data));
    mark_update_notice_presented(archive.policy, data);
    EXPECT_TRUE(update_notice_presented(archive.policy, data));
    EXPECT_EQ(read_file(archive.file(".presented")), "presented");
    EXPECT_EQ(mode_of(archive.file(".presented")), 0600u);
    // Marking again when the marker is already exact succeeds and changes nothing.
    mark_update_notice_presented(archive.policy, data);

    // A trailing line end still reads as presented, but marking compares the stored bytes exactly,
    // so it reports altered and leaves the file as it is.
    write_file(archive.file(".presented"), "presented\n");
    EXPECT_TRUE(update_notice_presented(archive.policy, data));
    EXPECT_EQ(message_of([&] { mark_update_notice_presented(archive.policy, data); }), ALTERED);
    EXPECT_EQ(read_file(archive.file(".presented")), "presented\n");

    // Any other content reads as not presented rather than raising an error.
    for (const char* other : {"shown", "", "Presented", "presented presented"}) {
        write_file(archive.file(".presented"), other);
        EXPECT_FALSE(update_notice_presented(archive.policy, data)) << other;
    }
    EXPECT_EQ(names_in(archive.directory()).size(), 1u);
}

// Has the signature of link but always fails with EPERM, so write_once_with must complete without
// hard links.
int no_hard_links(const char*, const char*) {
    errno = EPERM;
    return -1;
}

TEST(NoticeArchive, without_hard_links_a_rename_that_never_replaces_takes_over) {
    TempDir dir;
    const fs::path target = dir / "update-1.6.0-2026-03-02.txt";
    // With the third argument true, differing existing content throws ALTERED. With false, as at
    // the second-content call below, the difference is tolerated and the existing content is kept.
    detail::write_once_with(target, "first", true, no_hard_links);
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    detail::write_once_with(target, "first", true, no_hard_links);
    EXPECT_EQ(message_of([&] { detail::write_once_with(target, "second", true, no_hard_links); }), ALTERED);
    detail::write_once_with(target, "second", false, no_hard_links);
    EXPECT_EQ(read_file(target), "first");
    // The path without hard links leaves no temporary file next to the target.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{target.filename().string()});
}

// `archivers` processes write `content(i)` once to the same path at the same moment; gives
// each one's exit code (0 success, 1 the altered error, 2 any other error).
std::vector<int> race(const fs::path& target, int archivers, const std::function<std::string(int)>& content,
                      detail::LinkCall link_call) {
    // A pipe serves as a start gate. Each child blocks reading it until the parent closes the
    // write end, and the read then returns end of file in every child at once.
    int gate[2];
    if (::pipe(gate) != 0) throw std::runtime_error("pipe");
    std::vector<pid_t> children;
    for (int i = 0; i < archivers; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // Retries a read that was interrupted by a signal, so no child starts before the gate
            // opens.
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            int code = 0;
            try {
                detail::write_once_with(target, content(i), true, link_call);
            } catch (const RuntimeError& error) {
                // Exit code 1 marks the ALTERED conflict, and code 2 any other failure, which the
                // tests treat as wrong.
                code = std::string(error.what()) == ALTERED ? 1 : 2;
            } catch (...) {
                code = 2;
            }
            _exit(code);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // releases every archiver at once
    std::vector<int> codes;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that did not exit normally, for example one killed by a signal, is recorded as
        // -1.
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

TEST(NoticeArchive, concurrent_archivers_end_with_one_file_and_agree) {
    // Runs once with the real link and once with the always-failing one, so both ways of writing
    // are raced.
    for (auto link_call : {detail::LinkCall(::link), detail::LinkCall(no_hard_links)}) {
        TempDir dir;
        const fs::path target = dir / "update-1.6.0-2026-03-02.txt";
        // A large equal text makes the writes take long enough to overlap. Every archiver must
        // succeed, and exactly one file must remain.
        const std::string text = std::string(200000, 'x');
        for (int code : race(target, 8, [&](int) { return text; }, link_call)) EXPECT_EQ(code, 0);
        EXPECT_EQ(read_file(target), text);
        EXPECT_EQ(names_in(dir.path()).size(), 1u);

        // Archivers that disagree: exactly one wins whole, every other one reports the conflict.
        const fs::path contested = dir / "contested.txt";
        // Archiver i writes 100000 copies of the letter 'a' + i, so the first byte of the kept
        // file names the winner, whose exit code must be 0.
        const auto codes = race(contested, 8, [](int i) { return std::string(100000, static_cast<char>('a' + i)); },
                                link_call);
        const std::string kept = read_file(contested);
        ASSERT_EQ(kept.size(), 100000u);
        EXPECT_EQ(kept, std::string(100000, kept.front())) << "the file is one archiver's whole text";
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 7);
        EXPECT_EQ(codes[kept.front() - 'a'], 0);
        // The second race's file joins the first one's, and no temporary file is left behind.
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
    }
}

TEST(NoticeArchive, a_failed_write_leaves_no_temporary_file_and_no_target) {
    Archive archive;
    ensure_private_directory(archive.directory());
    // Running in a forked child keeps the file size limit out of the test process. The 100-byte
    // limit is far below the notice text, so the write fails partway.
    const int code = testing::in_forked_child([&] {
        testing::FileSizeLimit limit(100);
        // Returns 3 when the limit could not be set, and returns 1 when the persist did not fail
        // with IOError. Both fail the check below.
        if (!limit.active()) return 3;
        try {
            archive.persist(archive.notice_token);
        } catch (const IOError&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(code, 0);
    // After the failure the directory holds neither a partial target nor a temporary file.
    EXPECT_TRUE(names_in(archive.directory()).empty());

}

}  // namespace
}  // namespace parlomo
