// The cloud engine's handling of server events, one per input line, as its reader applies
// them: the JSON reader, the event type, deltas with their markers into the append-only
// transcript, error texts and the greeting's flag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "engines/cloud_streaming.h"
#include "engines/realtime_protocol.h"

using namespace parlomo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    AppendOnlyTranscript text;
    std::string handed_out;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view message = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        Json event;
        try {
            event = parse_json(message);
        } catch (const JsonError&) {
            continue;
        }
        if (!event.is_object()) continue;
        try {
            greeting_is_persistent(event);
        } catch (const RuntimeError&) {
        }
        const std::string type = json_member_text(event, "type");
        if (type.ends_with(".delta")) {
            Delta delta = parse_delta(json_member_text(event, "delta"));
            if (delta.kind == DeltaKind::RejectedFinal) {
                text.reject();
            } else {
                handed_out += text.update(delta.text, delta.kind != DeltaKind::Draft);
            }
        } else if (type == "error") {
            EngineEvent::error(server_error_text(event)).message();
        }
    }
    // The pieces handed out add up to what the transcript says it handed out.
    if (text.visible() != handed_out) std::abort();
    text.transcript();
    return 0;
}
