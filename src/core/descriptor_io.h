// Writing to an open file descriptor.
#pragma once

#include <string>
#include <string_view>

namespace parlomo {

// Writes all of `data` to `fd`, resuming after short writes and interrupted calls. A
// failure raises the IOError of its errno (TimeoutError for EAGAIN), named `what`; a write
// that makes no progress raises EIO rather than looping for ever, with `stalled_message` as
// its whole message when one is given.
void write_all(int fd, std::string_view data, const std::string& what, const std::string& stalled_message = {});

}  // namespace parlomo
