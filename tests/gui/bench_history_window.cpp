// The history window on a history of 100,000 dictations: opening it (the newest 500 listed,
// shown and painted) and one keystroke in its search field (the reload it causes, painted).
// Each iteration also runs the floor, the bare SQLite query for the same rows on a connection
// that is already open, and the counters give both medians and their ratio:
//   ms        median time of the window's operation
//   floor_ms  median time of the bare query
//   ratio     ms / floor_ms
// Run by scripts/bench, or by hand:
//   tests/gui/history_window_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/translator.h"
#include "gui/application.h"
#include "gui/history_dialog.h"
#include "gui/history_window_support.h"

namespace {

using parlomo::Translator;
using parlomo::gui::HistoryDialog;
using parlomo::history::HistoryRow;
using parlomo::testing::Dictation;
using parlomo::testing::HistoryFiles;

constexpr int DICTATIONS = 100'000;
constexpr std::int64_t FIRST_MS = 1'600'000'000'000;

// Words with the skewed frequencies of speech; a few keep the line feeds and blanks of real
// dictations.
std::string dictation_text(std::mt19937& random) {
    static const std::vector<std::string> vocabulary = [] {
        std::vector<std::string> v = {"de", "la", "le", "et", "les", "des", "est", "un", "une", "du", "que", "qui",
                                      "dans", "pour", "pas", "au", "sur", "il", "elle", "nous", "aujourd’hui",
                                      "l’équipe", "réunion", "projet", "déjà", "très", "été", "Parlomo", "dictée",
                                      "écrire", "fenêtre", "clavier", "texte", "voilà", "budget", "client",
                                      "rapport", "semaine", "prochaine", "demain", "Bonjour", "merci", "ÉTÉ"};
        for (int i = 0; i < 400; ++i) v.push_back("mot" + std::to_string(i));
        return v;
    }();
    static std::vector<double> weights = [] {
        std::vector<double> w;
        for (size_t rank = 1; rank <= vocabulary.size(); ++rank) w.push_back(1.0 / static_cast<double>(rank));
        return w;
    }();
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(8, 80);
    const int words = length(random);
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i) text += (i % 23 == 0) ? ".\n" : (i % 11 == 0) ? ",  " : " ";
        text += vocabulary[pick(random)];
    }
    return text;
}

// Built once, before any measure, and removed when main returns.
std::unique_ptr<HistoryFiles> built_history;

HistoryFiles& history() {
    if (!built_history) {
        auto made = std::make_unique<HistoryFiles>();
        std::mt19937 random(20240305);
        std::vector<Dictation> rows;
        rows.reserve(DICTATIONS);
        for (int i = 0; i < DICTATIONS; ++i) {
            rows.emplace_back(FIRST_MS + static_cast<std::int64_t>(i) * 90'000, dictation_text(random),
                              i % 7 == 0 ? "en-US" : "fr-FR", "", 4000 + i % 9000);
        }
        made->add(rows);
        built_history = std::move(made);
    }
    return *built_history;
}

const Translator& translator() {
    static const Translator english("en");
    return english;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The floor: the listing's own statement on an open connection, every row read into memory.
class BareQuery {
public:
    explicit BareQuery(const std::string& database) { sqlite3_open_v2(database.c_str(), &_db, SQLITE_OPEN_READONLY, nullptr); }
    ~BareQuery() { sqlite3_close_v2(_db); }

    // Milliseconds for the newest 500 rows matching `search` ("" for all).
    double time(const std::string& search, size_t* found = nullptr) {
        const auto started = std::chrono::steady_clock::now();
        std::string sql = "SELECT id, created_at_ms, language, duration_ms, text, audio_path FROM dictations";
        if (!search.empty()) sql += " WHERE instr(lower(text), lower(?)) > 0 OR instr(lower(language), lower(?)) > 0";
        sql += " ORDER BY created_at_ms DESC, id DESC LIMIT ?";
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr);
        int next = 0;
        if (!search.empty()) {
            sqlite3_bind_text(statement, ++next, search.data(), static_cast<int>(search.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, ++next, search.data(), static_cast<int>(search.size()), SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(statement, ++next, 500);
        std::vector<HistoryRow> rows;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            auto text = [statement](int column) {
                auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                return std::string(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(statement, column)));
            };
            rows.push_back(HistoryRow{sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1), text(2),
                                      sqlite3_column_int64(statement, 3), text(4), text(5)});
        }
        sqlite3_finalize(statement);
        benchmark::DoNotOptimize(rows.data());
        if (found) *found = rows.size();
        return elapsed_ms(started);
    }

private:
    sqlite3* _db = nullptr;
};

void report(benchmark::State& state, const std::vector<double>& window, const std::vector<double>& floor) {
    const double ms = median(window);
    const double floor_ms = median(floor);
    state.counters["ms"] = ms;
    state.counters["floor_ms"] = floor_ms;
    state.counters["ratio"] = floor_ms > 0 ? ms / floor_ms : 0;
}

// Opening: construction (which lists the newest 500 and counts the history), show and the
// first paint.
void BM_HistoryWindowOpen(benchmark::State& state) {
    HistoryFiles& files = history();
    BareQuery bare(files.database.string());
    std::vector<double> window, floor;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto dialog = std::make_unique<HistoryDialog>(nullptr, translator(), files.store, true);
        dialog->show();
        QApplication::processEvents();
        const double ms = elapsed_ms(started);
        if (dialog->list->count() != 500) state.SkipWithError("the window did not list 500 rows");
        state.SetIterationTime(ms / 1000);
        window.push_back(ms);
        dialog.reset();
        QApplication::processEvents();
        floor.push_back(bare.time(""));
    }
    report(state, window, floor);
}
BENCHMARK(BM_HistoryWindowOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One character typed into the search field: the reload it causes and its paint. The word is
// typed one character per iteration, then the field is cleared outside the measure and the
// word typed again. "réunion" is frequent enough for its prefixes to fill 500 rows early in
// the newest-first walk; "zyxw" matches nothing from its second character on, so every such
// keystroke reads the whole history.
const char* const SEARCHES[] = {"réunion", "zyxw"};

void BM_HistorySearchKeystroke(benchmark::State& state) {
    HistoryFiles& files = history();
    BareQuery bare(files.database.string());
    const QString word = QString::fromUtf8(SEARCHES[state.range(0)]);
    auto dialog = std::make_unique<HistoryDialog>(nullptr, translator(), files.store, true);
    dialog->show();
    QApplication::processEvents();
    std::vector<double> window, floor;
    double listed = 0;
    qsizetype typed = 0;
    for (auto _ : state) {
        if (typed == word.size()) {
            dialog->search->clear();
            QApplication::processEvents();
            typed = 0;
        }
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(word[typed++]));
        const auto started = std::chrono::steady_clock::now();
        QApplication::sendEvent(dialog->search, &press);
        QApplication::processEvents();
        const double ms = elapsed_ms(started);
        state.SetIterationTime(ms / 1000);
        window.push_back(ms);
        listed += dialog->list->count();
        size_t found = 0;
        floor.push_back(bare.time(word.left(typed).toStdString(), &found));
        if (found != static_cast<size_t>(dialog->list->count())) state.SkipWithError("the floor found other rows");
    }
    report(state, window, floor);
    state.counters["listed"] = benchmark::Counter(listed, benchmark::Counter::kAvgIterations);
    state.SetLabel(SEARCHES[state.range(0)]);
}
BENCHMARK(BM_HistorySearchKeystroke)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    parlomo::gui::prepare_application();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    history();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    built_history.reset();  // the 30 MB database goes with its scratch directory
    return 0;
}
