// The body of the integrated server child's health reply with status 200, as a misbehaving
// child may send it: UTF-8, JSON, an object, then what the readiness wait reads of it. An
// error text is trimmed and never carries the child's access key; every failure is one the
// wait retries after.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "core/unicode.h"
#include "server/health_check.h"

namespace {
const char* const TOKEN = "k3y-Of_the.Child~42";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        const parlomo::Json reply = parlomo::_health_reply(200, body);
        const parlomo::HealthState state = parlomo::_health_state(reply, TOKEN);
        if (state.error.find(TOKEN) != std::string::npos || parlomo::unicode::trim(state.error) != state.error) {
            std::abort();
        }
    } catch (const parlomo::ValueError&) {
    } catch (const parlomo::RuntimeError&) {
    }
    return 0;
}
