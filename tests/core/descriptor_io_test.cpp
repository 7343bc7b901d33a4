/*
 * Tests write_all. It must keep writing through the short writes a full pipe gives until every
 * byte arrives, and a failure must become an IOError that carries errno and a message starting
 * with the given name.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/descriptor_io.h"
#include "core/errors.h"

using namespace parlomo;

TEST(DescriptorIo, write_all_goes_on_through_short_writes_to_a_pipe) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Far more than a pipe holds, so the writes come out short while the reader drains it.
    std::string data;
    // Numbers joined by commas make the content position-dependent, so a lost or repeated chunk
    // would show in the final comparison.
    for (int i = 0; data.size() < 1'000'000; ++i) data += std::to_string(i) + ',';
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    });
    write_all(ends[1], data, "pipe");
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(got, data);
}

TEST(DescriptorIo, write_all_failure_is_the_named_io_error_of_its_errno) {
    try {
        write_all(-1, "x", "somewhere");
        ADD_FAILURE() << "no error";
    } catch (const IOError& error) {
        EXPECT_EQ(error.code(), EBADF);
        EXPECT_EQ(std::string(error.what()).rfind("somewhere: ", 0), 0u) << error.what();
    }
    // An empty write to an invalid descriptor does not throw.
    EXPECT_NO_THROW(write_all(-1, "", "nothing to write"));
}
