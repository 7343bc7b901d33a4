// The message of the error of kind E that `body` raises, for tests that compare messages.
#pragma once

#include <string>

namespace parlomo::testing {

// "(no error)" when `body` raises nothing; an error of another kind passes through.
template <class E, class F>
std::string failure_of(F&& body) {
    try {
        body();
    } catch (const E& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace parlomo::testing
