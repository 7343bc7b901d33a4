/*
 * Builds the messages a client writes to a realtime transcription server and reads the parts of
 * server events that the engines need. The session update is built as a JSON tree, while audio
 * appends are assembled as plain strings. parse_delta splits an in-band marker off a delta's text.
 * json_is_empty and json_text_form give the protocol's notion of an empty value and of a value as
 * text; json_member_text and server_error_text rely on them, so a member that is absent, null,
 * false, zero or empty reads as missing.
 */
#include "engines/realtime_protocol.h"

#include <utility>

#include "core/base64.h"

namespace parlomo {

// The audio format is fixed to PCM at 16000 Hz whatever the language. final_correction chooses
// "corrected" over "live" output, and both utterance and segment finals are requested.
std::string session_update_message(const std::string& language, bool final_correction,
                                   bool ascii_only) {
    Json message = {
        {"type", "session.update"},
        {"session",
         {
             {"audio",
              {{"input",
                {{"format", {{"type", "audio/pcm"}, {"rate", 16000}}}, {"turn_detection", nullptr}}}}},
             {"transcription",
              {
                  {"language", language},
                  {"output_mode", final_correction ? "corrected" : "live"},
                  {"input_mode", "stream"},
                  {"utterance_finals", true},
                  {"segment_finals", true},
              }},
         }},
    };
    return json_compact(message, ascii_only);
}

std::string audio_append_message(std::string_view audio) {
    // Built by hand: the Base64 alphabet needs no escaping, and blocks arrive ten times a
    // second, so skip building a JSON tree around a large string.
    std::string encoded = base64_encode(audio);
    std::string out;
    // The fixed prefix and suffix take 47 bytes, so 48 extra bytes let the whole message fit in
    // one allocation.
    out.reserve(encoded.size() + 48);
    out += R"({"type":"input_audio_buffer.append","audio":")";
    out += encoded;
    out += "\"}";
    return out;
}

Delta parse_delta(std::string_view delta) {
    // Each marker ends with its own U+0001, so none is a prefix of another and the order of this
    // table never changes the result.
    static constexpr std::pair<std::string_view, DeltaKind> MARKERS[] = {
        {WHISPER_FINAL, DeltaKind::Final},
        {WHISPER_UTTERANCE_FINAL, DeltaKind::UtteranceFinal},
        {WHISPER_SEGMENT_FINAL, DeltaKind::SegmentFinal},
        {WHISPER_DRAFT, DeltaKind::Draft},
        {WHISPER_REJECTED_FINAL, DeltaKind::RejectedFinal},
    };
    for (const auto& [marker, kind] : MARKERS) {
        if (delta.starts_with(marker)) return {kind, std::string(delta.substr(marker.size()))};
    }
    // A delta that opens with an incomplete marker lands here too and keeps its marker bytes as
    // text.
    return {DeltaKind::Unmarked, std::string(delta)};
}

// The default case also counts the remaining JSON types as empty. For example, 0.0 and false are
// empty, but the string "0" is not.
bool json_is_empty(const Json* value) {
    if (value == nullptr) return true;
    switch (value->type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value->get<bool>();
        case Json::value_t::number_integer: return value->get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return value->get<std::uint64_t>() == 0;
        case Json::value_t::number_float: return value->get<double>() == 0.0;
        case Json::value_t::string: return value->get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value->empty();
        default: return true;
    }
}

// For example, the number 42 gives "42", while the string "abc" gives abc without quotes.
std::string json_text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json_compact(value);
}

namespace {
// Returns null for a non-object, so callers may pass any decoded event without checking its type
// first.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::string json_member_text(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return json_is_empty(value) ? std::string() : json_text_form(*value);
}

// For example, {"error":{"code":42}} gives "42", {"error":"boom"} gives "boom", and {"error":{}}
// gives "Erreur serveur", because an error object with neither member skips the top-level message.
std::string server_error_text(const Json& event) {
    const Json* error = member(event, "error");
    if (error != nullptr && error->is_object()) {
        for (const char* key : {"message", "code"}) {
            const Json* part = member(*error, key);
            if (!json_is_empty(part)) return json_text_form(*part);
        }
        return "Erreur serveur";
    }
    if (!json_is_empty(error)) return json_text_form(*error);
    const Json* message = member(event, "message");
    if (!json_is_empty(message)) return json_text_form(*message);
    return "Erreur serveur";
}

std::string EngineEvent::message() const {
    return payload.is_string() ? payload.get<std::string>() : json_text_form(payload);
}

EngineEvent EngineEvent::error(const std::string& message) {
    return {"ERROR", Json(message)};
}

EngineEvent EngineEvent::closed() {
    return {"CLOSED", Json::object()};
}

}  // namespace parlomo
