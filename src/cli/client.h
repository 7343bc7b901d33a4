// How any process reaches the per-user dictation service: one command over the control
// socket with its JSON answer, and starting the service when it does not answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace parlomo::cli {

struct ServiceAddress {
    std::filesystem::path runtime_root;
    std::filesystem::path socket_path;
    // Bounds each blocking step (connect, send, read) separately.
    std::chrono::milliseconds timeout{3000};
};

// RUNTIME_ROOT and SOCKET_PATH with the 3 s time-out.
ServiceAddress default_service_address();

// Sends `command` and a line feed over a connection of its own and returns the decoded
// answer. A runtime directory that is missing or not private raises its own RuntimeError; a
// socket that cannot be reached or refuses raises RuntimeError SERVICE_NOT_STARTED, and so
// does a service that took the request but did not answer in time, as its UnansweredError
// (both with the system error nested as their cause: TimeoutError for the time-out);
// an answer that is not UTF-8 or not JSON (a peer that closed without answering included)
// raises DecodeError. SIGINT on the main thread raises Interrupted.
Json send_daemon(const std::string& command, const ServiceAddress& address);
Json send_daemon(const std::string& command);

struct DaemonStart {
    // The user unit first; a missing, failing or hanging systemctl gives way to the fallback.
    std::vector<std::string> systemctl{"systemctl", "--user", "start", "parlomo.service"};
    std::chrono::milliseconds systemctl_timeout{5000};
    // Empty: this program with "daemon", detached in a new session.
    std::vector<std::string> fallback;
};

// Starts the service and returns at once; never waits for it to answer. Only a failure to
// launch the detached fallback is raised.
void start_daemon(const DaemonStart& how);
void start_daemon();

// The window road's first step: sends "status" and discards the answer; when that fails in
// any way, starts the service once, without waiting for it. Only a failure to start it is
// raised.
void start_daemon_unless_answering();

}  // namespace parlomo::cli
