// How a preparation text of the integrated server becomes the service's model state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlomo::service {

// The first percentage in `message`: a run of one to three decimal digits not preceded by
// a digit, optional white space, then "%". "1234%" holds none; "5.5%" gives 5.
std::optional<int> find_percentage(std::string_view message);

struct ModelState {
    std::string status;    // "preparing", "downloading", "ready" or "error"
    int progress = -1;     // 0..100, or -1 when unknown
    std::string detail;    // the last preparation text
    std::string engine;    // "cloud" or "local"
};

// The state after one preparation text: the text becomes the detail; "local" or "base"
// anywhere marks the local engine; a failure word wins over a percentage, which wins over
// plain preparation.
ModelState apply_preparation_text(ModelState state, const std::string& message);

}  // namespace parlomo::service
