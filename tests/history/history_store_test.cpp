/*
 * Exercises HistoryStore on real SQLite files, with a fresh TempDir per test: the modes and schema
 * it creates on first use, how add stores values, listing order, search and limits, refusal of
 * symbolic links, and access from other connections. Rows with chosen times are written through
 * RawDatabase, a separate connection on store.path. Those tests call count() first so that the
 * file and table exist before that connection opens. UmaskGuard swaps the process umask for one
 * scope and restores the old one on exit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "history/linux_history.h"
#include "history_test_support.h"

namespace parlomo::history {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Milliseconds since the epoch, the unit of created_at_ms, so a test can bracket the time add()
// records between two readings.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Inserts a row with a chosen time, bypassing the store.
void insert_at(RawDatabase& raw, std::int64_t created_at_ms, const std::string& text,
               const std::string& language = "fr-FR") {
    // The values are spliced between single quotes, so the tests pass only strings with no quote
    // in them; duration is fixed at 1 and audio_path takes its column default.
    raw.exec("INSERT INTO dictations (created_at_ms, language, duration_ms, text) VALUES (" +
             std::to_string(created_at_ms) + ", '" + language + "', 1, '" + text + "')");
}

// Keeps only each row's text, in the order given, so ordering and search checks compare plain
// string lists.
std::vector<std::string> texts(const std::vector<HistoryRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.text);
    return out;
}

class UmaskGuard {
public:
    // ::umask returns the mask it replaces; keeping it lets the destructor restore it even when an
    // ASSERT ends the test early.
    explicit UmaskGuard(mode_t mask) : _old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(_old); }

private:
    mode_t _old;
};

TEST(HistoryStore, first_operation_creates_private_database_with_schema_and_wal) {
    TempDir tmp;
    UmaskGuard open_umask(0);  // whatever the process umask, the family ends up private
    auto db_path = tmp / "data/parlomo/history.sqlite3";
    HistoryStore store(db_path.string());
    EXPECT_FALSE(fs::exists(tmp / "data")) << "the constructor touches no file";
    EXPECT_EQ(store.audio_directory, (tmp / "data/parlomo/history-audio").string());

    // count() is the first operation, so it is the call that creates the directories, the file and
    // the schema checked below.
    EXPECT_EQ(store.count(), 0);
    // With umask 0 the default creation modes would be wider, so 0700 and 0600 show the store sets
    // these modes itself.
    EXPECT_EQ(mode_of(tmp / "data/parlomo"), 0700u);
    EXPECT_EQ(mode_of(db_path), 0600u);
    {
        // The log's side files exist while a connection is open (the last close removes them).
        auto held = store._connect();
        EXPECT_EQ(mode_of(db_path.string() + "-wal"), 0600u);
        EXPECT_EQ(mode_of(db_path.string() + "-shm"), 0600u);
    }
    EXPECT_FALSE(fs::exists(store.audio_directory)) << "audio retention makes that folder, not the store";

    RawDatabase raw(db_path);
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
    // Columns as (name, type, not null, default, primary key).
    std::string columns;
    // sqlite3_exec callback that skips column 0 (the cid), joins the other values with commas and
    // ends each row with '|', so the id column reads id,INTEGER,0,NULL,1|.
    auto collect = [](void* out, int n, char** values, char**) {
        auto& text = *static_cast<std::string*>(out);
        for (int i = 1; i < n; ++i) text += std::string(values[i] ? values[i] : "NULL") + (i + 1 < n ? "," : "|");
        return 0;
    };
    ASSERT_EQ(sqlite3_exec(raw.db, "PRAGMA table_info(dictations)", collect, &columns, nullptr), SQLITE_OK);
    EXPECT_EQ(columns,
              "id,INTEGER,0,NULL,1|created_at_ms,INTEGER,1,NULL,0|language,TEXT,1,NULL,0|"
              "duration_ms,INTEGER,1,NULL,0|text,TEXT,1,NULL,0|audio_path,TEXT,1,'',0|");
    // SQLite creates sqlite_sequence only for a table declared with AUTOINCREMENT, so ids are not
    // reused after deletes.
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1")
        << "ids come from AUTOINCREMENT";
    EXPECT_EQ(raw.scalar("SELECT group_concat(name || ':' || desc) FROM pragma_index_xinfo('dictations_created_at') "
                         "WHERE key = 1"),
              "created_at_ms:1");
}

TEST(HistoryStore, add_stores_trimmed_text_non_negative_duration_and_returns_the_id) {
    TempDir tmp;
    HistoryStore store((tmp / "history.sqlite3").string());
    auto before = now_ms();
    // A negative duration is stored as 0; spaces, tabs, \r and \n are cut at both ends, while the
    // inner newline stays.
    auto first = store.add("  Bonjour\n le monde \t\r\n", "fr-FR", -40);
    // Whitespace-only text is kept as an empty string rather than refused, and the fourth argument
    // becomes audio_path.
    auto second = store.add("\n \t", "en-US", 1234, "/tmp/a.wav");
    auto after = now_ms();
    EXPECT_LT(first, second);

    auto rows = store.query();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].id, first);
    EXPECT_EQ(rows[1].text, "Bonjour\n le monde");
    EXPECT_EQ(rows[1].duration_ms, 0);
    EXPECT_EQ(rows[1].audio_path, "");
    EXPECT_EQ(rows[1].language, "fr-FR");
    EXPECT_GE(rows[1].created_at_ms, before);
    EXPECT_LE(rows[1].created_at_ms, after);
    // The expected row reuses rows[0].created_at_ms because only bounds are known for it; the
    // field order is id, time, language, duration, text, audio path.
    EXPECT_EQ(rows[0], (HistoryRow{second, rows[0].created_at_ms, "en-US", 1234, "", "/tmp/a.wav"}));
}

TEST(HistoryStore, lists_newest_first_and_later_insert_first_within_a_millisecond) {
    TempDir tmp;
    HistoryStore store((tmp / "history.sqlite3").string());
    store.count();
    RawDatabase raw(store.path);
    insert_at(raw, 1000, "oldest");
    insert_at(raw, 3000, "tie-first");
    insert_at(raw, 3000, "tie-second");
    insert_at(raw, 2000, "middle");
    // Sorting is by time descending, then by id descending: the two 3000 rows come with the later
    // insert first, and the 2000 row, inserted last, still sits by its time.
    EXPECT_EQ(texts(store.query()), (std::vector<std::string>{"tie-second", "tie-first", "middle", "oldest"}));
    EXPECT_EQ(texts(store.recent(2)), (std::vector<std::string>{"tie-second", "tie-first"}));
}

TEST(HistoryStore, search_is_a_trimmed_plain_substring_of_text_or_language) {
    TempDir tmp;
    HistoryStore store((tmp / "history.sqlite3").string());
    store.add("Bonjour le Monde", "fr-FR", 1);
    store.add("100% sure", "en-US", 1);
    store.add("snake_case name", "en-GB", 1);
    store.add("ÉCOLE fermée", "fr-CA", 1);
    store.add("école ouverte", "de-DE", 1);
    store.add("it's", "it-IT", 1);

    struct Case {
        // nullopt, an empty string and whitespace alone all mean no filter, as the first three
        // cases show.
        std::optional<std::string> search;
        std::vector<std::string> expected;
    };
    // Newest first is the reverse of the add order: rows added within one millisecond tie on time,
    // and the later id then comes first, so this order holds either way.
    const std::vector<std::string> all{"it's", "école ouverte", "ÉCOLE fermée", "snake_case name", "100% sure",
                                       "Bonjour le Monde"};
    const std::vector<Case> cases{
        {std::nullopt, all},
        {"", all},
        {" \t\n ", all},
        {"  monde  ", {"Bonjour le Monde"}},
        {"le monde", {"Bonjour le Monde"}},
        {"lemonde", {}},
        {"MONDE", {"Bonjour le Monde"}},
        {"fr", {"ÉCOLE fermée", "Bonjour le Monde"}},  // language match, whatever the text
        {"EN-", {"snake_case name", "100% sure"}},
        {"%", {"100% sure"}},
        {"_", {"snake_case name"}},
        {"e_n", {}},  // "case name" has "e n", and "_" is no wildcard
        {"école", {"école ouverte"}},  // lower() folds ASCII only: É stays É
        {"it's", {"it's"}},
        {"' OR 1=1 --", {}},
        {"\") OR 1=1; DROP TABLE dictations; --", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search ? "search [" + *c.search + "]" : "no search");
        std::optional<std::string_view> search;
        if (c.search) search = *c.search;
        EXPECT_EQ(texts(store.query(search)), c.expected);
        // count() takes the same search and must agree with the number of rows query() returns.
        EXPECT_EQ(store.count(search), static_cast<std::int64_t>(c.expected.size()));
    }
    EXPECT_EQ(store.count(), 6);
}

TEST(HistoryStore, limits_are_clamped_between_one_and_five_thousand) {
    TempDir tmp;
    HistoryStore store((tmp / "history.sqlite3").string());
    store.count();
    {
        RawDatabase raw(store.path);
        // One transaction around the 5003 inserts avoids a commit per row; the times 1000 to 6002
        // keep the rows in a known order.
        raw.exec("BEGIN");
        for (int i = 0; i < 5003; ++i) insert_at(raw, 1000 + i, "row " + std::to_string(i));
        raw.exec("COMMIT");
    }
    // Limits below 1, here 0 and -7, become 1, and 10000 becomes 5000, while no limit at all
    // returns every row.
    EXPECT_EQ(store.query(std::nullopt, 0).size(), 1u);
    EXPECT_EQ(store.query(std::nullopt, -7).size(), 1u);
    EXPECT_EQ(store.query(std::nullopt, 3).size(), 3u);
    EXPECT_EQ(store.query(std::nullopt, 10000).size(), 5000u);
    EXPECT_EQ(store.query().size(), 5003u);
    // recent() with no arguments returns 500 rows, newest first; row 5002 has the largest time,
    // 1000 + 5002.
    auto recent = store.recent();
    ASSERT_EQ(recent.size(), 500u);
    EXPECT_EQ(recent.front().text, "row 5002");
    // recent(0, search) is clamped to one row even though 111 rows match.
    EXPECT_EQ(store.recent(0, "row 12").size(), 1u);
    EXPECT_EQ(store.count("row 12"), 111);  // row 12, 120-129, 1200-1299
}

TEST(HistoryStore, refuses_a_linked_database_file_or_directory_and_leaves_the_target_alone) {
    TempDir tmp;
    write_file(tmp / "real/victim.sqlite3", "not a database");
    fs::permissions(tmp / "real/victim.sqlite3", fs::perms(0644));
    fs::create_directories(tmp / "data");
    fs::create_symlink(tmp / "real/victim.sqlite3", tmp / "data/history.sqlite3");
    fs::create_symlink(tmp / "real", tmp / "linked-dir");

    // Constructing either store touches nothing; the link is only detected when an operation opens
    // the database.
    HistoryStore linked_file((tmp / "data/history.sqlite3").string());
    HistoryStore linked_dir((tmp / "linked-dir/history.sqlite3").string());
    const std::vector<std::function<void()>> operations{
        [&] { linked_file.count(); },
        [&] { linked_file.add("x", "fr-FR", 1); },
        [&] { linked_file.query("x"); },
        [&] { linked_file.delete_(1); },
        [&] { linked_file.delete_all(); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            operations[i]();
            ADD_FAILURE() << "a linked database was opened";
        } catch (const IOError& error) {
            // The message names the link's own path, not its target.
            EXPECT_EQ(std::string(error.what()),
                      "Fichier privé Parlomo invalide : " + (tmp / "data/history.sqlite3").string());
        }
    }
    try {
        linked_dir.count();
        ADD_FAILURE() << "a linked database directory was used";
    } catch (const IOError& error) {
        // A link used as the database's own directory is refused, and the message names that
        // directory.
        EXPECT_EQ(std::string(error.what()), "Répertoire privé Parlomo invalide : " + (tmp / "linked-dir").string());
    }
    // The target keeps its content and its 0644 mode, and no -wal file appeared beside it.
    EXPECT_EQ(read_file(tmp / "real/victim.sqlite3"), "not a database");
    EXPECT_EQ(mode_of(tmp / "real/victim.sqlite3"), 0644u);
    EXPECT_FALSE(fs::exists(tmp / "real/victim.sqlite3-wal"));
}

TEST(HistoryStore, refuses_a_linked_side_file_before_sqlite_can_write_through_it) {
    TempDir tmp;
    HistoryStore store((tmp / "history.sqlite3").string());
    store.add("kept", "fr-FR", 1);
    write_file(tmp / "victim", "precious");
    // The link replaces the -wal file after the database already exists, so the check runs on
    // every open, not only on the first.
    fs::create_symlink(tmp / "victim", tmp / "history.sqlite3-wal");
    try {
        store.add("lost", "fr-FR", 1);
        ADD_FAILURE() << "the database was opened with a linked write-ahead log";
    } catch (const IOError& error) {
        EXPECT_EQ(std::string(error.what()), "Fichier privé Parlomo invalide : " + store.path + "-wal");
    }
    EXPECT_EQ(read_file(tmp / "victim"), "precious");
    // With the link gone the next open succeeds, and the single row shows that the refused add
    // wrote nothing.
    fs::remove(tmp / "history.sqlite3-wal");
    ASSERT_EQ(store.query().size(), 1u);
}

TEST(HistoryStore, linked_folders_above_the_database_directory_are_fine) {
    TempDir tmp;
    fs::create_directories(tmp / "home/real");
    fs::create_symlink(tmp / "home/real", tmp / "alias");
    HistoryStore store((tmp / "alias/data/history.sqlite3").string());
    auto id = store.add("via a linked parent", "fr-FR", 1);
    EXPECT_EQ(store.query().at(0).id, id);
    EXPECT_TRUE(fs::is_regular_file(tmp / "home/real/data/history.sqlite3"));
}

TEST(HistoryStore, expands_a_leading_tilde) {
    TempDir tmp;
    ::setenv("HOME", tmp.path.c_str(), 1);
    HistoryStore store("~/profile/history.sqlite3", "~/audio");
    EXPECT_EQ(store.path, (tmp / "profile/history.sqlite3").string());
    EXPECT_EQ(store.audio_directory, (tmp / "audio").string());
    store.add("x", "fr-FR", 1);
    EXPECT_TRUE(fs::is_regular_file(tmp / "profile/history.sqlite3"));
}

TEST(HistoryStore, readers_never_block_writes_and_a_writer_is_waited_for) {
    TempDir tmp;
    HistoryStore store((tmp / "history.sqlite3").string());
    store.add("first", "fr-FR", 1);

    // Another process reading (the window listing) does not stop the service's insert.
    RawDatabase reader(store.path);
    // BEGIN followed by a read opens a read transaction, which in WAL mode pins a snapshot without
    // blocking writers.
    reader.exec("BEGIN");
    EXPECT_EQ(reader.scalar("SELECT count(*) FROM dictations"), "1");
    auto started = std::chrono::steady_clock::now();
    store.add("while reading", "fr-FR", 1);
    store.delete_(store.add("and gone again", "fr-FR", 1));
    // Two inserts and a delete finishing in under 2 s show that they did not wait on the open
    // reader.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(reader.scalar("SELECT count(*) FROM dictations"), "1") << "the reader keeps its snapshot";
    reader.exec("COMMIT");

    // Another process writing: the operation waits for it instead of failing.
    RawDatabase writer(store.path);
    // BEGIN IMMEDIATE takes the write lock at once, so the store's next write has to wait for the
    // commit 400 ms later.
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("INSERT INTO dictations (created_at_ms, language, duration_ms, text) VALUES (1, 'x', 1, 'w')");
    std::thread release([&] {
        std::this_thread::sleep_for(400ms);
        writer.exec("COMMIT");
    });
    started = std::chrono::steady_clock::now();
    // On a throw the thread is joined before rethrowing, since destroying a joinable std::thread
    // calls std::terminate.
    try {
        store.add("after the writer", "fr-FR", 1);
        store.delete_all();
    } catch (...) {
        release.join();
        throw;
    }
    release.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // The count is 0 because delete_all also removed the writer's row, which was committed before
    // the store went ahead.
    EXPECT_EQ(store.count(), 0);
}

}  // namespace
}  // namespace parlomo::history
