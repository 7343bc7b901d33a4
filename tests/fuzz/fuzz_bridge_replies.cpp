// The local bridge's standard output as the reader takes it. The first byte picks the size
// of the reads the rest arrives in and the longest line kept (small, so that cut lines are
// met too); the bytes are split into lines at LF, CR LF or a lone CR and each line gives the
// message the reader would queue. The messages do not depend on where the reads end, every
// kind is one of the six, and a decoded payload is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/unicode.h"
#include "provision/local_bridge.h"
#include "provision/local_bridge_p.h"

using namespace parlomo;

namespace {

struct Read {
    std::vector<BridgeMessage> messages;
    int unreadable = 0;
};

Read read_replies(std::string_view bytes, size_t read_size, size_t max_line) {
    Read out;
    const BridgeLog log = [&out](const std::string&) { ++out.unreadable; };
    detail::BridgeLineSplitter lines(
        [&](std::string_view line, bool cut) {
            if (line.size() > max_line) std::abort();
            if (auto message = NativeBridge::_reply_message(line, cut, log)) out.messages.push_back(*message);
        },
        max_line);
    for (size_t at = 0; at < bytes.size(); at += read_size) lines.feed(bytes.substr(at, read_size));
    lines.finish();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t read_size = (data[0] & 0x0f) + 1;
    const size_t max_line = (data[0] >> 4) == 0 ? MAX_BRIDGE_LINE : (data[0] >> 4) * 8;
    const Read pieces = read_replies(bytes, read_size, max_line);
    const Read whole = read_replies(bytes, bytes.size() + 1, max_line);
    if (pieces.unreadable != whole.unreadable || pieces.messages.size() != whole.messages.size()) std::abort();
    for (size_t i = 0; i < whole.messages.size(); ++i) {
        const BridgeMessage& message = whole.messages[i];
        if (message.kind != pieces.messages[i].kind || message.payload != pieces.messages[i].payload) std::abort();
        const std::string_view kind = message.kind;
        if (kind == BRIDGE_TEXT || kind == BRIDGE_ERROR || kind == BRIDGE_FATAL) {
            if (!unicode::is_valid_utf8(message.payload)) std::abort();
        } else if (kind == BRIDGE_STARTED || kind == BRIDGE_END) {
            if (!message.payload.empty()) std::abort();
        } else if (kind != BRIDGE_READY) {
            std::abort();
        }
    }
    return 0;
}
