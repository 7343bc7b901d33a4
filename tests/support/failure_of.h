// What `body` raises, as text, for tests that compare the messages of errors.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "core/errors.h"

namespace parlomo::testing {

// The text of a body that raised nothing.
inline const std::string NOTHING_RAISED = "(no error)";

// The message of the error of kind E that `body` raises. An error of another kind fails the
// test, whatever the caller then checks of the text (a check that only looks for a path in it
// would pass), and gives "wrong kind <kind>: <message>" without ending the test.
template <class E, class F>
std::string failure_of(F&& body) {
    try {
        body();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        const std::string text = "wrong kind " + error_type_name(error) + ": " + error.what();
        ADD_FAILURE() << "expected an error of another kind; " << text;
        return text;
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
