// Holds the database past the 5 s busy time-out, so it runs as its own, "slow"-labelled
// executable.
#include <gtest/gtest.h>

#include <chrono>

#include "history/linux_history.h"
#include "history_test_support.h"

namespace parlomo::history {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A row is added before the lock so the id check at the end can show that the refused insert used
// up no id.
TEST(HistoryStoreSlow, a_lock_held_past_the_busy_timeout_fails_the_write_and_stores_nothing) {
    TempDir tmp;
    HistoryStore store((tmp / "history.sqlite3").string());
    store.add("kept", "fr-FR", 1);

    RawDatabase other(store.path);
    // An exclusive transaction on a second connection blocks every write from the store until the
    // rollback below.
    other.exec("BEGIN EXCLUSIVE");
    auto started = std::chrono::steady_clock::now();
    try {
        store.add("lost", "fr-FR", 1);
        ADD_FAILURE() << "the insert went through a held lock";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()), "database is locked");
    }
    auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound allows for a slightly early wake-up around the 5 s time-out. Two full waits
    // would take at least 9.8 s, so the upper bound would catch them.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 9s);
    other.exec("ROLLBACK");

    auto rows = store.query();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "kept");
    // The next id follows the kept row directly, so the failed insert left no row and took no id.
    EXPECT_EQ(store.add("next", "fr-FR", 1), rows[0].id + 1);
}

}  // namespace
}  // namespace parlomo::history
