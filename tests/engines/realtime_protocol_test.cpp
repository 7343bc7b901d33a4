/*
 * Checks the realtime wire helpers on their own, with no connection or server involved. The
 * session.update and audio-append messages are compared byte for byte with expected JSON. Delta
 * strings are split into a marker kind and a text, and server error events are reduced to one
 * display text by a fallback order. The event queue is exercised both without waiting and across
 * threads.
 */
#include "engines/realtime_protocol.h"

#include <gtest/gtest.h>

#include <thread>

using namespace parlomo;
using namespace std::chrono_literals;

// The exact string fixes the key order and the absence of spaces. The second half shows that the
// flag changes only the output_mode value: it rewrites live's value and then compares the whole
// messages.
TEST(RealtimeMessages, session_update_is_compact_and_ordered) {
    EXPECT_EQ(session_update_message("fr-FR", true),
              R"({"type":"session.update","session":{"audio":{"input":{"format":{"type":"audio/pcm","rate":16000},)"
              R"("turn_detection":null}},"transcription":{"language":"fr-FR","output_mode":"corrected",)"
              R"("input_mode":"stream","utterance_finals":true,"segment_finals":true}}})");
    std::string live = session_update_message("fr-FR", false);
    std::string corrected = session_update_message("fr-FR", true);
    ASSERT_NE(live.find(R"("output_mode":"live")"), std::string::npos);
    // find returns the first "live". With fr-FR and this key layout, that is the output_mode
    // value, so the swap gives the corrected text exactly when nothing else differs.
    live.replace(live.find("live"), 4, "corrected");
    EXPECT_EQ(live, corrected);  // nothing else changes
}

TEST(RealtimeMessages, session_update_writes_non_ascii_language_as_utf8_or_escapes) {
    // The language holds a two-byte UTF-8 letter, a character outside the Basic Multilingual Plane
    // and a double quote. Both writers must therefore handle multibyte text as well as JSON
    // escaping.
    std::string language = "x-\u00e9\U0001F600\"";
    EXPECT_NE(session_update_message(language, true).find("\"language\":\"x-\u00e9\U0001F600\\\"\""),
              std::string::npos);
    std::string ascii = session_update_message(language, true, true);
    EXPECT_NE(ascii.find(R"("language":"x-\u00e9\ud83d\ude00\"")"), std::string::npos) << ascii;
    for (char c : ascii) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    // Parsing the escaped form gives back the original UTF-8 language, so the escapes lose
    // nothing.
    EXPECT_EQ(Json::parse(ascii)["session"]["transcription"]["language"], language);
}

TEST(RealtimeMessages, audio_append_carries_standard_base64_of_the_block) {
    struct Row { std::string audio; std::string base64; };
    // The rows cover the empty block and each padding case: one byte gives two '=', two bytes give
    // one '=', and three bytes give none. The last row's bytes encode to '+' and '/', which only
    // the standard alphabet uses.
    for (const Row& row : std::vector<Row>{
             {"", ""},
             {std::string("\x00", 1), "AA=="},
             {std::string("\x00\x01", 2), "AAE="},
             {std::string("\x00\x01\xff", 3), "AAH/"},
             {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
         }) {
        EXPECT_EQ(audio_append_message(row.audio),
                  R"({"type":"input_audio_buffer.append","audio":")" + row.base64 + "\"}");
    }
    std::string block(3200, '\x7f');  // one 100 ms block: no line breaks however long
    std::string message = audio_append_message(block);
    EXPECT_EQ(message.find('\n'), std::string::npos);
    // 3200 bytes are 1066 full triples plus 2 leftover bytes. That gives 1066 × 4 + 4 = 4268
    // characters, which the integer expression reproduces.
    EXPECT_EQ(Json::parse(message)["audio"].get<std::string>().size(), 3200u / 3 * 4 + 4);
    // The commit message is a fixed 36-character constant, {"type":"input_audio_buffer.commit"},
    // the literal the server test expects on the wire.
    EXPECT_EQ(COMMIT_MESSAGE.size(), 36u);
}

TEST(RealtimeMessages, delta_markers_are_read_only_when_complete) {
    struct Row { std::string delta; DeltaKind kind; std::string text; };
    const std::string X = "\x01";
    // A marker counts only when the delta starts with X, a known name and a closing X. A missing
    // closing X, a longer name or a leading space leaves the delta Unmarked, with its whole text
    // kept. Anything after the closing X, further X bytes included, is the text.
    for (const Row& row : std::vector<Row>{
             {X + "SORELL_FINAL" + X + "Bonjour", DeltaKind::Final, "Bonjour"},
             {X + "SORELL_FINAL" + X, DeltaKind::Final, ""},
             {X + "SORELL_FINAL" + X + "a" + X + "b", DeltaKind::Final, "a" + X + "b"},
             {X + "SORELL_UTTERANCE_FINAL" + X + " x", DeltaKind::UtteranceFinal, " x"},
             {X + "SORELL_SEGMENT_FINAL" + X + "y", DeltaKind::SegmentFinal, "y"},
             {X + "SORELL_DRAFT" + X + "peut-être", DeltaKind::Draft, "peut-être"},
             {X + "SORELL_REJECTED_FINAL" + X + "z", DeltaKind::RejectedFinal, "z"},
             {"SORELL_FINAL" + X + "Bonjour", DeltaKind::Unmarked, "SORELL_FINAL" + X + "Bonjour"},
             {X + "SORELL_FINAL Bonjour", DeltaKind::Unmarked, X + "SORELL_FINAL Bonjour"},
             {X + "SORELL_FINALE" + X + "t", DeltaKind::Unmarked, X + "SORELL_FINALE" + X + "t"},
             {" " + X + "SORELL_FINAL" + X, DeltaKind::Unmarked, " " + X + "SORELL_FINAL" + X},
             {"", DeltaKind::Unmarked, ""},
         }) {
        Delta d = parse_delta(row.delta);
        EXPECT_EQ(d.kind, row.kind) << row.delta;
        EXPECT_EQ(d.text, row.text) << row.delta;
    }
    // Of the kinds checked here, segment-final closes an utterance while draft and rejected-final
    // do not.
    EXPECT_TRUE(parse_delta(std::string(WHISPER_SEGMENT_FINAL)).closes_utterance());
    EXPECT_FALSE(parse_delta(std::string(WHISPER_DRAFT)).closes_utterance());
    EXPECT_FALSE(parse_delta(std::string(WHISPER_REJECTED_FINAL)).closes_utterance());
}

TEST(RealtimeMessages, server_error_text_follows_the_fallback_order) {
    struct Row { const char* event; const char* text; };
    // Inside an error object, a non-empty string message wins, then a string or numeric code, then
    // the fixed fallback. A top-level message is ignored in that case. An error string is used as
    // it is unless empty, in which case a string top-level message is taken. An empty array gives
    // the fallback, while other arrays, booleans and numbers are written as compact JSON.
    for (const Row& row : std::vector<Row>{
             {R"({"type":"error","error":{"message":"quota dépassé","code":"quota"}})", "quota dépassé"},
             {R"({"type":"error","error":{"message":"","code":"rate_limited"}})", "rate_limited"},
             {R"({"type":"error","error":{"message":null,"code":429}})", "429"},
             {R"({"type":"error","error":{},"message":"top"})", "Erreur serveur"},
             {R"({"type":"error","error":{"message":0,"code":false}})", "Erreur serveur"},
             {R"({"type":"error","error":"plain failure"})", "plain failure"},
             {R"({"type":"error","error":"","message":"top level"})", "top level"},
             {R"({"type":"error","error":[],"message":0})", "Erreur serveur"},
             {R"({"type":"error","error":[1,"a"]})", R"([1,"a"])"},
             {R"({"type":"error","error":true})", "true"},
             {R"({"type":"error","error":12.5})", "12.5"},
             {R"({"type":"error"})", "Erreur serveur"},
         }) {
        EXPECT_EQ(server_error_text(Json::parse(row.event)), row.text) << row.event;
    }
}

TEST(EventQueue, hands_items_over_in_order_and_wakes_a_waiting_thread) {
    EventQueue queue;
    // On an empty queue, take returns nothing both with no wait and after a short one.
    EXPECT_FALSE(queue.take(0s).has_value());
    EXPECT_FALSE(queue.take(20ms).has_value());
    queue.put({"a", Json::object()});
    queue.put(EngineEvent::error("boom"));
    queue.put(EngineEvent::closed());
    EXPECT_EQ(queue.take(0s)->event_type, "a");
    EXPECT_EQ(queue.take(0s)->message(), "boom");
    auto closed = queue.take(0s);
    EXPECT_EQ(closed->event_type, "CLOSED");
    // Items come out in put order. error() carries its text through message(), and closed() is a
    // CLOSED event whose payload is an empty object.
    EXPECT_EQ(closed->payload, Json::object());

    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        queue.put({"late", Json::object()});
    });
    auto started = std::chrono::steady_clock::now();
    // The producer puts its item after 50 ms while this thread is blocked in take(10s). Returning
    // well under 5 s shows that put wakes the waiter rather than take running to its deadline.
    auto item = queue.take(10s);
    producer.join();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->event_type, "late");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}
