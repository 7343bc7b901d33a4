// The tests' own reading of errors: an error of another kind than the one a test expects
// fails that test, even where the test only looks for a part of the message.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/failure_of.h"

namespace parlomo::testing {
namespace {

TEST(FailureOf, AnErrorOfAnotherKindFailsTheTestWhateverIsCheckedOfItsText) {
    EXPECT_NONFATAL_FAILURE(
        {
            const std::string text =
                failure_of<IOError>([] { throw ValueError("catalogue.gz: not in gzip format"); });
            EXPECT_NE(text.find("catalogue.gz"), std::string::npos);
        },
        "wrong kind ValueError: catalogue.gz: not in gzip format");
    // The expected kind, and a kind derived from it, are no failure.
    EXPECT_EQ(failure_of<IOError>([] { throw IOError("catalogue.gz: cut short"); }), "catalogue.gz: cut short");
    EXPECT_EQ(failure_of<Error>([] { throw ValueError("bad"); }), "bad");
    EXPECT_EQ(failure_of<IOError>([] {}), NOTHING_RAISED);
}

}  // namespace
}  // namespace parlomo::testing
