// How long the append-only transcript takes to turn one hypothesis into typed text during a
// long dictation. The recogniser restates the whole utterance about every 100 ms, so each
// update must stay far below that for typing to keep pace with speech.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engines/cloud_streaming.h"

using parlomo::AppendOnlyTranscript;

namespace {

// Words with the skewed frequencies of speech, so frequent words occur hundreds of times in a
// long utterance (the matching's hard case).
std::vector<std::string> spoken_words(size_t count, unsigned seed) {
    static const std::vector<std::string> vocabulary = [] {
        std::vector<std::string> v = {"de", "la", "le", "et", "les", "des", "est", "un", "une", "du",
                                      "que", "qui", "dans", "pour", "pas", "au", "sur", "il", "elle", "nous",
                                      "aujourd’hui", "l’équipe", "réunion", "projet", "déjà", "très", "été",
                                      "Parlomo", "dictée", "écrire", "fenêtre", "clavier", "texte", "voilà"};
        for (int i = 0; i < 400; ++i) v.push_back("mot" + std::to_string(i));
        return v;
    }();
    std::mt19937 random(seed);
    std::vector<double> weights;
    for (size_t rank = 1; rank <= vocabulary.size(); ++rank) weights.push_back(1.0 / static_cast<double>(rank));
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i) words.push_back(vocabulary[pick(random)]);
    return words;
}

std::string join(const std::vector<std::string>& words, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i) text += (i % 17 == 0) ? ". " : " ";
        text += words[i];
    }
    return text;
}

// One iteration: the update of a fresh copy of `base`, and nothing else. The copy is made,
// and destroyed, outside the measured span: copying a long transcript costs more than the
// update itself.
void time_update(benchmark::State& state, const AppendOnlyTranscript& base, const std::string& hypothesis) {
    AppendOnlyTranscript t = base;
    const auto began = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(t.update(hypothesis));
    const auto took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
}

// One update of an open utterance of N tokens whose new hypothesis revises a word (so the
// prefix test fails and the token matching runs) and adds one word. "warm": the utterance was
// already revised once, as in a running dictation; "cold": its first revision.
void BM_RevisedHypothesis(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    bool warm = state.range(1) != 0;
    std::vector<std::string> words = spoken_words(n + 1, 7);
    AppendOnlyTranscript base;
    base.update(join(words, n - 1));
    if (warm) {
        std::vector<std::string> first = words;
        first[n - 8] = "Révisé";
        base.update(join(first, n));
    }
    std::vector<std::string> revised = words;
    revised[n - 3] = "révision";
    std::string hypothesis = join(revised, n + 1);
    for (auto _ : state) time_update(state, base, hypothesis);
    state.SetLabel(warm ? "warm" : "cold");
}
BENCHMARK(BM_RevisedHypothesis)
    ->ArgsProduct({{500, 1000, 2000, 4000}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The common case: the hypothesis continues the draft exactly.
void BM_ExtendingHypothesis(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::string> words = spoken_words(n + 3, 11);
    AppendOnlyTranscript base;
    base.update(join(words, n));
    std::string hypothesis = join(words, n + 3);
    for (auto _ : state) time_update(state, base, hypothesis);
}
BENCHMARK(BM_ExtendingHypothesis)->Arg(2000)->Arg(4000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A whole dictation of N tokens in one utterance: a hypothesis every 100 ms adds two or three
// words, and every third one also revises one of the last words. Reported per update.
void BM_LongDictation(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::string> words = spoken_words(n, 3);
    std::vector<std::string> hypotheses;
    std::mt19937 random(5);
    for (size_t count = 2, step = 0; count <= n; count += 2 + step % 2, ++step) {
        std::vector<std::string> current(words.begin(), words.begin() + static_cast<long>(count));
        if (step % 3 == 2) current[count - 1 - random() % 2] += "s";
        hypotheses.push_back(join(current, count));
    }
    for (auto _ : state) {
        AppendOnlyTranscript t;
        for (const std::string& h : hypotheses) benchmark::DoNotOptimize(t.update(h));
        benchmark::DoNotOptimize(t.update(hypotheses.back(), true));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (hypotheses.size() + 1)));
    state.counters["per_update"] = benchmark::Counter(
        static_cast<double>(state.iterations() * (hypotheses.size() + 1)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LongDictation)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // In the service a transcript is updated in place and its heap stays warm. Here every
    // iteration copies a whole transcript and drops it, and malloc would hand the freed pages
    // back to the system each time, so that the next update paid page faults that the service
    // never pays: keep the heap.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
