// What `body` raises, as text, for tests that compare the messages of errors.
#pragma once

#include <exception>
#include <string>

#include "core/errors.h"

namespace parlomo::testing {

// The text of a body that raised nothing.
inline const std::string NOTHING_RAISED = "(no error)";

// The message of the error of kind E that `body` raises. An error of another kind gives
// "wrong kind <kind>: <message>", so that a comparison with the expected message fails,
// naming what was raised, without ending the test.
template <class E, class F>
std::string failure_of(F&& body) {
    try {
        body();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        return "wrong kind " + error_type_name(error) + ": " + error.what();
    }
    return NOTHING_RAISED;
}

// "<kind>: <message>" of whatever error `body` raises, for tests that check the kind too.
template <class F>
std::string failure_of(F&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error_type_name(error) + ": " + error.what();
    }
    return NOTHING_RAISED;
}

}  // namespace parlomo::testing
