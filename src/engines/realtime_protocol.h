// The realtime event protocol between the engines and a transcription server: what the client
// writes (session update, audio appends, commit), how a text delta's in-band marker is read,
// how a server "error" event becomes a message, and the EngineEvent queue through which a
// connection's reader thread hands server events to the thread that waits for them.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/locked_queue.h"

namespace parlomo {

// In-band markers: U+0001, the marker word, U+0001, at the very start of a delta's text.
inline constexpr std::string_view WHISPER_FINAL = "\x01SORELL_FINAL\x01";
inline constexpr std::string_view WHISPER_UTTERANCE_FINAL = "\x01SORELL_UTTERANCE_FINAL\x01";
inline constexpr std::string_view WHISPER_SEGMENT_FINAL = "\x01SORELL_SEGMENT_FINAL\x01";
inline constexpr std::string_view WHISPER_DRAFT = "\x01SORELL_DRAFT\x01";
inline constexpr std::string_view WHISPER_REJECTED_FINAL = "\x01SORELL_REJECTED_FINAL\x01";

// The exact commit message.
inline constexpr std::string_view COMMIT_MESSAGE = R"({"type":"input_audio_buffer.commit"})";

// Event types the engines wait for.
inline constexpr const char* SESSION_CREATED = "session.created";
inline constexpr const char* SESSION_UPDATED = "session.updated";
inline constexpr const char* AUDIO_COMMITTED = "input_audio_buffer.committed";
inline constexpr const char* TRANSCRIPTION_COMPLETED = "conversation.item.input_audio_transcription.completed";

// The session update. `language` is written unchanged; with `ascii_only` every non-ASCII
// character is written as a \u escape (surrogate pairs beyond U+FFFF), otherwise as UTF-8.
std::string session_update_message(const std::string& language, bool final_correction,
                                   bool ascii_only = false);

// One audio append carrying `audio` (raw PCM bytes) in Base64.
std::string audio_append_message(std::string_view audio);

enum class DeltaKind { Unmarked, Final, UtteranceFinal, SegmentFinal, Draft, RejectedFinal };

struct Delta {
    DeltaKind kind = DeltaKind::Unmarked;
    // The text after the marker (everything after its closing U+0001, further U+0001
    // included), or the whole delta when unmarked.
    std::string text;

    // One of the three final markers.
    bool closes_utterance() const {
        return kind == DeltaKind::Final || kind == DeltaKind::UtteranceFinal ||
               kind == DeltaKind::SegmentFinal;
    }
};

// Reads the marker that opens `delta`, if any. Only a complete marker (both U+0001) counts.
Delta parse_delta(std::string_view delta);

// The protocol's "empty": absent (a null pointer), null, false, zero, "", [] or {}.
bool json_is_empty(const Json* value);
// A string as itself; any other value in its compact JSON text form (numbers as digits).
std::string json_text_form(const Json& value);
// The member `key` of an object event as text, "" when it is empty in the sense above.
std::string json_member_text(const Json& object, const char* key);

// The message text of a server "error" event (an object): the error object's `message`, else
// its `code`; or the plain `error` value, else the top-level `message`; else "Erreur serveur".
std::string server_error_text(const Json& event);

// One item of an engine's event queue.
struct EngineEvent {
    // A server event's `type`, or "ERROR", or "CLOSED".
    std::string event_type;
    // The whole decoded event object; for "ERROR" the message as a JSON string; for "CLOSED"
    // an empty object.
    Json payload;

    // The message text of an "ERROR" item.
    std::string message() const;

    static EngineEvent error(const std::string& message);
    static EngineEvent closed();
};

// A connection's reader thread is its only producer; a new queue is made for every new
// connection.
using EventQueue = LockedQueue<EngineEvent>;

}  // namespace parlomo
