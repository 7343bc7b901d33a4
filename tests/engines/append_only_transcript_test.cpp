/*
 * Tests AppendOnlyTranscript, which turns a recogniser's changing hypotheses into text that is
 * only ever appended. Fixed scenarios check each piece update() returns and the state left
 * afterwards. Other tests check the tokens it matches on, and check matching_runs against
 * hand-made lists and against Python's difflib on random lists. Random whole dictations are
 * checked against a Python reference script. Both Python checks send all cases as one compact JSON
 * document on stdin and read one JSON answer from stdout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "engines/cloud_streaming.h"

using namespace parlomo;

namespace {

// One call on the transcript: update(text, final) expecting `piece`, or reject().
struct Step {
    // The text given to update(). When reject is set, hypothesis, final and piece are all ignored
    // and reject() is called instead.
    std::string hypothesis;
    bool final = false;
    std::string piece;
    bool reject = false;
};
// Helpers that fill Step in field order: upd and fin differ only in final, and rej leaves the
// hypothesis and the expected piece empty.
Step upd(std::string h, std::string piece) { return {std::move(h), false, std::move(piece)}; }
Step fin(std::string h, std::string piece) { return {std::move(h), true, std::move(piece)}; }
Step rej() { return {"", false, "", true}; }

// The state expected after every step has run. visible can differ from transcript: a revision that
// cannot be appended still reaches finals and transcript.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::string visible;
    std::string draft;
    std::vector<std::string> finals;
    std::string transcript;
};

class TranscriptScenario : public testing::TestWithParam<Scenario> {};

// typed collects only the pieces returned by update(). A reject step returns nothing here, so the
// final comparison also shows that reject() hands out no text.
TEST_P(TranscriptScenario, hands_out_only_appended_text) {
    const Scenario& s = GetParam();
    AppendOnlyTranscript t;
    std::string typed;
    for (size_t n = 0; n < s.steps.size(); ++n) {
        const Step& step = s.steps[n];
        if (step.reject) {
            t.reject();
            continue;
        }
        std::string piece = t.update(step.hypothesis, step.final);
        EXPECT_EQ(piece, step.piece) << "step " << n << ": " << step.hypothesis;
        typed += piece;
    }
    EXPECT_EQ(t.visible(), s.visible);
    EXPECT_EQ(typed, t.visible());  // visible is exactly what was handed out
    EXPECT_EQ(t.draft(), s.draft);
    EXPECT_EQ(t.finals(), s.finals);
    EXPECT_EQ(t.transcript(), s.transcript);
}

// Two traced cases. In characters_after_the_last_token_come_again, the draft "Hello world."
// matches the tokens hello and world in the new hypothesis, and everything after world is
// appended, so "." comes twice. In anchor_is_the_run_that_ends_the_draft_not_the_longest, the old
// draft is a b c d e and the new hypothesis is A b c x d e f. The anchor is the run "d e" that
// ends the draft, not the longer run "a b c", so only " f" is added.
INSTANTIATE_TEST_SUITE_P(
    Hypotheses, TranscriptScenario,
    testing::Values(
        Scenario{"growing_then_final",
                 {upd("bonjour", "bonjour"), upd("bonjour à tous", " à tous"), fin("bonjour à tous.", ".")},
                 "bonjour à tous.", "", {"bonjour à tous."}, "bonjour à tous."},
        Scenario{"new_utterance_after_text_gets_a_space",
                 {fin("Bonjour.", "Bonjour."), upd("ça va", " ça va")},
                 "Bonjour. ça va", "ça va", {"Bonjour."}, "Bonjour. ça va"},
        Scenario{"case_revision_matches_folded_tokens",
                 {upd("the cat sat", "the cat sat"), upd("The cat sat on the mat", " on the mat")},
                 "the cat sat on the mat", "the cat sat on the mat", {}, "the cat sat on the mat"},
        Scenario{"revision_without_anchor_adds_nothing_but_final_commits",
                 {upd("see you tomorrow", "see you tomorrow"), upd("see you today at noon", ""),
                  fin("See you today at noon.", "")},
                 "see you tomorrow", "", {"See you today at noon."}, "See you today at noon."},
        Scenario{"characters_after_the_last_token_come_again",
                 {upd("Hello world.", "Hello world."), upd("hello world. How are you", ". How are you")},
                 "Hello world.. How are you", "Hello world.. How are you", {}, "Hello world.. How are you"},
        Scenario{"blank_hypotheses_change_nothing_even_final",
                 {upd("un", "un"), fin("", ""), fin(" \t\n", ""), upd("   ", "")},
                 "un", "un", {}, "un"},
        Scenario{"hypothesis_equal_to_draft",
                 {upd("oui", "oui"), upd("oui", ""), fin("oui", "")},
                 "oui", "", {"oui"}, "oui"},
        Scenario{"draft_without_tokens_needs_an_exact_continuation",
                 {upd("...", "..."), upd("Bon...", ""), upd("... bon", " bon")},
                 "... bon", "... bon", {}, "... bon"},
        Scenario{"reject_commits_the_draft",
                 {upd("so long", "so long"), rej(), upd("new words", " new words"), rej(), rej()},
                 "so long new words", "", {"so long", "new words"}, "so long new words"},
        Scenario{"transcript_joins_finals_and_draft",
                 {fin("Un.", "Un."), fin("Deux.", " Deux."), upd("trois", " trois")},
                 "Un. Deux. trois", "trois", {"Un.", "Deux."}, "Un. Deux. trois"},
        Scenario{"final_that_ends_in_revision_keeps_the_typed_text",
                 {upd("il était une fois", "il était une fois"), fin("Il était une fois,", ",")},
                 "il était une fois,", "", {"Il était une fois,"}, "Il était une fois,"},
        Scenario{"full_case_folding_of_sharp_s",
                 {upd("Die Straße", "Die Straße"), upd("die STRASSE ist", " ist")},
                 "Die Straße ist", "Die Straße ist", {}, "Die Straße ist"},
        Scenario{"anchor_is_the_run_that_ends_the_draft_not_the_longest",
                 {upd("a b c d e", "a b c d e"), upd("A b c x d e f", " f")},
                 "a b c d e f", "a b c d e f", {}, "a b c d e f"},
        Scenario{"decomposed_accent_stays_with_its_word",
                 {upd("cafe\u0301", "cafe\u0301"), upd("Cafe\u0301 au lait", " au lait")},
                 "cafe\u0301 au lait", "cafe\u0301 au lait", {}, "cafe\u0301 au lait"}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Apostrophes, straight or curly, join a word only between letters. Leading and trailing ones are
// dropped and a doubled one splits the word. A hyphen splits a word, an underscore does not.
// Numbers and letters of any script count, and a combining accent stays with the text it follows,
// even at the start of a token.
TEST(TranscriptTokens, follow_words_apostrophes_and_numbers) {
    struct Row { std::string text; std::vector<std::string> tokens; };
    for (const Row& row : std::vector<Row>{
             {"aujourd’hui", {"aujourd’hui"}},
             {"l'été", {"l'été"}},
             {"rock'n'roll", {"rock'n'roll"}},
             {"12h30", {"12h30"}},
             {"dogs'", {"dogs"}},
             {"'tis", {"tis"}},
             {"a''b", {"a", "b"}},
             {"--", {}},
             {"", {}},
             {"peut-être, snake_case!", {"peut", "être", "snake_case"}},
             {"Ⅻ ½ ١٢٣ 二十", {"Ⅻ", "½", "١٢٣", "二十"}},
             {"नमस्ते दोस्तों", {"नमस्ते", "दोस्तों"}},
             {"e\u0301t\u00e9 \u0301x", {"e\u0301t\u00e9", "\u0301x"}},
             {"a\xff" "b", {"a", "b"}},  // malformed byte separates, never fails
         }) {
        std::vector<std::string> got;
        for (const auto& token : AppendOnlyTranscript::_tokens(row.text)) got.push_back(token.text);
        EXPECT_EQ(got, row.tokens) << row.text;
    }
    // end is a byte offset into the UTF-8 text, one past the token's last byte. "Ça" ends at 3
    // because Ç takes two bytes, and the curly apostrophe in l’ami takes three.
    auto tokens = AppendOnlyTranscript::_tokens("Ça va, l’ami ?");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].end, std::string("Ça").size());
    EXPECT_EQ(tokens[2].end, std::string("Ça va, l’ami").size());
}

// Each run lists its start in the old list, its start in the new list, and its length, in the same
// order as a difflib block (i, j, n). An empty list on either side gives no runs at all.
TEST(TranscriptMatching, runs_of_the_examples) {
    EXPECT_EQ(matching_runs({1, 2, 3}, {1, 2, 3, 4, 5, 6}), (std::vector<MatchingRun>{{0, 0, 3}}));
    EXPECT_EQ(matching_runs({1, 2, 3}, {1, 2, 4, 5, 6}), (std::vector<MatchingRun>{{0, 0, 2}}));
    EXPECT_EQ(matching_runs({}, {1}), std::vector<MatchingRun>{});
    EXPECT_EQ(matching_runs({1}, {}), std::vector<MatchingRun>{});
    // The tie goes to the earliest run in the old list, then in the new one.
    EXPECT_EQ(matching_runs({1, 2, 1, 2}, {1, 2}), (std::vector<MatchingRun>{{0, 0, 2}}));
    EXPECT_EQ(matching_runs({1, 2}, {3, 1, 2, 1, 2}), (std::vector<MatchingRun>{{0, 1, 2}}));
}

// difflib's SequenceMatcher without junk heuristics computes the same runs, so it serves as an
// independent oracle on many random lists with heavy repetition (small alphabets) and long
// lists (where a heuristic would skip frequent keys).
TEST(TranscriptMatching, agrees_with_difflib_on_random_key_lists) {
    // A fixed seed gives the same 600 cases on every run, so a failing case number stays
    // meaningful.
    std::mt19937 random(20240611);
    std::vector<std::pair<std::vector<int>, std::vector<int>>> cases;
    for (int n = 0; n < 600; ++n) {
        int alphabet = 1 + static_cast<int>(random() % 8);
        // The first 550 cases have fewer than 25 keys on each side. The last 50 go up to 399 keys,
        // where difflib's autojunk would otherwise discard popular keys.
        size_t len_a = random() % (n < 550 ? 25 : 400);
        size_t len_b = random() % (n < 550 ? 25 : 400);
        std::vector<int> a, b;
        for (size_t i = 0; i < len_a; ++i) a.push_back(static_cast<int>(random() % alphabet));
        // Often a revision of a: mostly the same keys with a few changes.
        if (random() % 2) {
            b = a;
            // In this branch len_b only sets the number of edits, 0 to 4. Each edit removes or
            // inserts one key at a random place.
            for (size_t k = 0; k < len_b % 5; ++k) {
                if (b.empty()) break;
                size_t at = random() % b.size();
                if (random() % 2) b.erase(b.begin() + static_cast<long>(at));
                else b.insert(b.begin() + static_cast<long>(at), static_cast<int>(random() % alphabet));
            }
        } else {
            for (size_t i = 0; i < len_b; ++i) b.push_back(static_cast<int>(random() % alphabet));
        }
        cases.emplace_back(a, b);
    }
    Json input = Json::array();
    for (const auto& [a, b] : cases) input.push_back({{"a", a}, {"b", b}});

    // difflib ends its block list with a zero-length sentinel, which [:-1] drops to match
    // matching_runs, whose results carry no such entry.
    const char* script = R"(
import difflib, json, sys
out = []
for case in json.load(sys.stdin):
    m = difflib.SequenceMatcher(None, case["a"], case["b"], autojunk=False)
    out.append([list(block) for block in m.get_matching_blocks()[:-1]])
json.dump(out, sys.stdout)
)";
    process::Options options;
    options.argv = {PARLOMO_PYTHON, "-c", script};
    options.in = process::Stdio::Pipe;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    // All cases go through one Python process, under a 60-second limit. A nonzero exit fails the
    // test with Python's stderr.
    process::Result result = process::run(options, json_compact(input), std::chrono::seconds(60));
    ASSERT_EQ(result.status, 0) << result.err;
    Json expected = Json::parse(result.out);
    // The case counts must agree before expected[n] is indexed for every case.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t n = 0; n < cases.size(); ++n) {
        std::vector<MatchingRun> want;
        for (const auto& block : expected[n]) {
            want.push_back({block[0].get<size_t>(), block[1].get<size_t>(), block[2].get<size_t>()});
        }
        ASSERT_EQ(matching_runs(cases[n].first, cases[n].second), want)
            << "case " << n << ": " << json_compact(input[n]);
    }
}

// A recogniser that grows utterances, revises recent words (other words, other letter case,
// apostrophes, punctuation), closes or abandons utterances and sends blank hypotheses; the
// whole transcript is checked step by step against a Python reference built on its own regex
// engine, case folding and difflib.
TEST(TranscriptMatching, whole_dictations_agree_with_an_independent_reference) {
    // The words include case variants, both apostrophe forms, ß against SS, and words that are
    // prefixes of others (dog/dogs, 12h/12h30, trè/très, l/l'). A revision can then change a
    // token's case, its folding or its length.
    const std::vector<std::string> words = {
        "de", "la", "le", "Le", "LA", "et", "un", "été", "Été", "l'été", "l’été", "aujourd’hui",
        "Straße", "STRASSE", "strasse", "12h30", "rock'n'roll", "ça", "Ça", "va", "dogs'", "x_y",
        "naïve", "NAÏVE", "...", "-", "peut-être", "Ω", "ω", "bien", "merci", "très", "bientôt",
        "dog", "dogs", "l", "l'", "rock", "x", "trè", "12", "12h"};
    // The repeated empty strings weight the picks. Three of seven picks add no punctuation and
    // three of eight add no padding. The remaining pads include a no-break space and an
    // ideographic space.
    const std::vector<std::string> punctuation = {"", "", "", ".", ",", " ?", "!"};
    const std::vector<std::string> pads = {"", "", "", " ", "\n", "\t", "\u00a0", "\u3000"};
    std::mt19937 random(42);
    auto pick = [&](const std::vector<std::string>& list) { return list[random() % list.size()]; };
    Json dictations = Json::array();
    for (int d = 0; d < 250; ++d) {
        Json steps = Json::array();
        std::vector<std::string> utterance;
        for (int n = 0; n < 40; ++n) {
            // A roll below 5 rejects and drops the utterance. From 5 to 9 it sends a blank
            // hypothesis, which is final on 6 and 8. Otherwise 0 to 2 words are added. Below 45
            // one of the last four words is also replaced, and below 50 the last word is dropped
            // if more than one remains. Above 85 the step is final and the next utterance starts
            // empty.
            unsigned roll = random() % 100;
            if (roll < 5) {
                steps.push_back(Json::array({"REJECT"}));
                utterance.clear();
                continue;
            }
            if (roll < 10) {
                steps.push_back(Json::array({pick(pads), roll % 2 == 0}));
                continue;
            }
            for (unsigned k = random() % 3; k > 0; --k) utterance.push_back(pick(words));
            if (roll < 45 && !utterance.empty()) {
                // back is between 1 and 4 but never more than the utterance's length, so the index
                // stays in range.
                size_t back = std::min<size_t>(utterance.size(), 1 + random() % 4);
                utterance[utterance.size() - back] = pick(words);
            }
            if (roll < 50 && utterance.size() > 1) utterance.pop_back();
            std::string text;
            for (const auto& word : utterance) text += (text.empty() ? "" : " ") + word;
            bool final = roll > 85;
            std::string hypothesis = pick(pads) + text + pick(punctuation) + pick(pads);
            steps.push_back(Json::array({hypothesis, final}));
            if (final) utterance.clear();
        }
        dictations.push_back(steps);
    }

    process::Options options;
    options.argv = {PARLOMO_PYTHON, PARLOMO_TEST_SOURCE_DIR "/engines/scripts/transcript_reference.py"};
    options.in = process::Stdio::Pipe;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    process::Result result = process::run(options, json_compact(dictations), std::chrono::seconds(60));
    ASSERT_EQ(result.status, 0) << result.err;
    Json expected = Json::parse(result.out);
    ASSERT_EQ(expected.size(), dictations.size());

    for (size_t d = 0; d < dictations.size(); ++d) {
        AppendOnlyTranscript t;
        const Json& steps = dictations[d];
        for (size_t n = 0; n < steps.size(); ++n) {
            std::string piece;
            // A reject is encoded as the one-element array ["REJECT"], so its size alone tells it
            // apart from a [hypothesis, final] pair. Its expected piece is empty.
            if (steps[n].size() == 1) {
                t.reject();
            } else {
                piece = t.update(steps[n][0].get<std::string>(), steps[n][1].get<bool>());
            }
            // The reference returns one piece per step, in step order. The first mismatch stops
            // the test with the dictation and step that caused it.
            ASSERT_EQ(piece, expected[d]["pieces"][n].get<std::string>())
                << "dictation " << d << " step " << n << ": " << json_compact(steps[n]);
        }
        EXPECT_EQ(t.visible(), expected[d]["visible"].get<std::string>()) << d;
        EXPECT_EQ(t.draft(), expected[d]["draft"].get<std::string>()) << d;
        EXPECT_EQ(t.finals(), expected[d]["finals"].get<std::vector<std::string>>()) << d;
        EXPECT_EQ(t.transcript(), expected[d]["transcript"].get<std::string>()) << d;
    }
}

}  // namespace
