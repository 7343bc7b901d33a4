// Error kinds shared by every subsystem. Callers catch by family: the service keeps
// running after an IOError or DecodeError on one connection, the start-up roads tolerate
// IOError, RuntimeError, ValueError and NetworkError from the update check, and so on.
#pragma once

#include <stdexcept>
#include <string>

namespace parlomo {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    // Reported in place of the message when the message is blank.
    virtual const char* type_name() const noexcept { return "Error"; }
};

// Operating-system failures (with an errno) and the system's own errors of that family.
class IOError : public Error {
public:
    explicit IOError(const std::string& message, int code = 0) : Error(message), _code(code) {}
    int code() const noexcept { return _code; }
    bool not_found() const noexcept;
    bool already_exists() const noexcept;
    const char* type_name() const noexcept override { return "IOError"; }

private:
    int _code;
};

class TimeoutError : public IOError {
public:
    using IOError::IOError;
    const char* type_name() const noexcept override { return "TimeoutError"; }
};

class NetworkError : public IOError {
public:
    using IOError::IOError;
    const char* type_name() const noexcept override { return "NetworkError"; }
};

// A peer closed, refused or broke a connection.
class ConnectionError : public NetworkError {
public:
    using NetworkError::NetworkError;
    const char* type_name() const noexcept override { return "ConnectionError"; }
};

class RuntimeError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "RuntimeError"; }
};

// A request that reached its peer, which then gave no answer in time or none that could be
// read. The peer may have acted on it: a caller must not send it again as if it were lost.
class UnansweredError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
    const char* type_name() const noexcept override { return "UnansweredError"; }
};

// An operation that a base class declares and only its derived classes provide.
class NotImplementedError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
    NotImplementedError() : RuntimeError("") {}
    const char* type_name() const noexcept override { return "NotImplementedError"; }
};

class ValueError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "ValueError"; }
};

// Bytes that are not valid in the expected encoding (UTF-8 mostly).
class DecodeError : public ValueError {
public:
    using ValueError::ValueError;
    const char* type_name() const noexcept override { return "DecodeError"; }
};

// An IOError carrying errno and strerror: "<what>: <strerror>" (or strerror alone);
// ETIMEDOUT, and EAGAIN/EWOULDBLOCK from a socket time-out, raise TimeoutError.
[[noreturn]] void throw_errno(const std::string& what, int code);
[[noreturn]] void throw_errno(const std::string& what);  // uses the current errno

// The message of any exception, or its type name when the message is blank.
std::string error_text(const std::exception& error);
std::string error_type_name(const std::exception& error);

}  // namespace parlomo
