// Streaming text for the cloud engine: the service's address and the append-only transcript
// that turns a recogniser's revised hypotheses into text that is only ever appended to, which
// is what lets the service type a dictation while the user is still speaking.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parlomo/build_config.h"

namespace parlomo {

// The cloud realtime transcription service ("wss://<host>/v1/realtime"), fixed at build time.
inline constexpr const char* CLOUD_URL = build::CLOUD_URL;

struct TranscriptToken {
    std::string text;
    size_t end = 0;  // byte offset just after the token's last character
};

namespace transcript_detail {

struct Span {
    size_t start = 0;
    size_t end = 0;
};

// Numbers case-folded tokens: equal numbers for equal folded texts.
class KeyTable {
public:
    int add(std::string_view token);
    int find(std::string_view token);  // -1 when absent
    int size() const { return static_cast<int>(_ids.size()); }

private:
    const std::string& folded(std::string_view token);
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, int, Hash, std::equal_to<>> _ids;
    std::string _buffer;
};

// A text with its tokens and their keys. Kept between updates: a hypothesis restates the
// whole utterance, so only what follows the point where it departs from the last one needs
// tokenising again.
struct TokenizedText {
    std::string text;
    std::vector<Span> spans;
    std::vector<int> keys;
};

}  // namespace transcript_detail

// One dictation's transcript. Not thread-safe: the owner keeps calls apart.
class AppendOnlyTranscript {
public:
    // Words of `text`: runs of word characters (letters, numbers, combining marks, "_") joined
    // by single apostrophes (' or ’), so «aujourd’hui» and «rock'n'roll» are one token each.
    static std::vector<TranscriptToken> tokens(std::string_view text);

    // `hypothesis` restates the whole open utterance; `final` closes it. Returns the piece to
    // append after everything handed out so far (often empty). Never fails.
    std::string update(std::string_view hypothesis, bool final = false);

    // Closes the open utterance, keeping its draft as committed text.
    void reject();

    // The committed utterances and the open draft, joined by single spaces, trimmed.
    std::string transcript() const;

    // Everything handed out so far.
    const std::string& visible() const { return _visible; }
    // The open utterance as far as it was handed out; empty while none is open.
    const std::string& draft() const { return _draft; }
    // Committed utterances in order.
    const std::vector<std::string>& finals() const { return _finals; }

private:
    void retokenize(transcript_detail::TokenizedText& cache, std::string_view text, size_t same);

    std::string _visible;
    std::string _draft;
    std::vector<std::string> _finals;
    // Matching state, reused from one revised hypothesis to the next.
    transcript_detail::KeyTable _keys;
    transcript_detail::TokenizedText _old;
    transcript_detail::TokenizedText _new;
};

// A run of equal keys: a[a_start + t] == b[b_start + t] for t < size.
struct MatchingRun {
    size_t a_start = 0;
    size_t b_start = 0;
    size_t size = 0;
    bool operator==(const MatchingRun&) const = default;
};

// The longest-matching-runs decomposition of two key lists: the longest run (earliest in a,
// then in b, on ties), then recursively the runs before and after it; sorted by position and
// with touching runs merged. Every key takes part; none is treated as noise however often it
// occurs.
std::vector<MatchingRun> matching_runs(const std::vector<int>& a, const std::vector<int>& b);

}  // namespace parlomo
