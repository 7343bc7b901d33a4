/*
 * Maps errno values and any exception onto the program's error family and its type names.
 */
#include "core/errors.h"

#include <cerrno>
#include <cstring>

#include "core/unicode.h"

namespace parlomo {

bool IOError::not_found() const noexcept { return _code == ENOENT; }
bool IOError::already_exists() const noexcept { return _code == EEXIST; }

// ETIMEDOUT and EAGAIN/EWOULDBLOCK raise TimeoutError, a subclass of IOError, so handlers of
// IOError still catch them.
void throw_errno(const std::string& what, int code) {
    std::string message = std::strerror(code);
    if (!what.empty()) message = what + ": " + message;
    if (code == ETIMEDOUT || code == EAGAIN || code == EWOULDBLOCK) throw TimeoutError(message, code);
    throw IOError(message, code);
}
void throw_errno(const std::string& what) { throw_errno(what, errno); }

// The program's own errors report their type first. Standard exceptions are given fixed names, and
// any other exception is reported as "Error".
std::string error_type_name(const std::exception& error) {
    if (auto* own = dynamic_cast<const Error*>(&error)) return own->type_name();
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&error)) return "ValueError";
    return "Error";
}

std::string error_text(const std::exception& error) {
    std::string message = error.what();
    // A message of blanks only is replaced. Example: NotImplementedError() gives
    // "NotImplementedError".
    if (unicode::trim(message).empty()) return error_type_name(error);
    return message;
}

}  // namespace parlomo
