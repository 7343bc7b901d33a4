// The integrated server's executable and access key, and the access record that the window
// shows to the user for sharing the server: nothing here keeps state in memory.
//
// The key travels to the server child on its first input line and to the other machines
// through the user; it is never logged, and only the private key file holds it on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/paths.h"
#include "server/private_network.h"

namespace parlomo {

inline constexpr std::string_view INTEGRATED_SERVER_EXECUTABLE = "parlomo-server";
inline constexpr std::string_view INTEGRATED_SERVER_TOKEN_FILE = "integrated-server-token.txt";

// Where "parlomo-server" is to be found, looked up afresh at each call:
// PARLOMO_INTEGRATED_SERVER_RUNTIME (the executable, or a directory that holds it; "~"
// expanded, a relative value left relative), else "runtime/server/parlomo-server" under
// `data_root` when it is a regular file, else "server/parlomo-server" two levels above the
// running program's directory when that is a regular file, else the downloaded path anyway.
// The path need not exist; a look at a location that fails for another reason than absence
// (a permission error) raises.
std::filesystem::path integrated_server_path(const EnvLookup& env, const std::filesystem::path& data_root,
                                             const std::filesystem::path& program);
std::filesystem::path integrated_server_path();

// True for a text of `min` to `max` characters among A-Z, a-z, 0-9, ".", "_", "~" and "-".
bool is_safe_server_token(std::string_view text, size_t min, size_t max);

// The access key: PARLOMO_SERVER_TOKEN when set (16 to 256 safe characters, otherwise
// RuntimeError, and the file is not touched), else the key stored in
// "integrated-server-token.txt" under `data_root` (32 to 256 safe characters), else a new key
// of 32 random bytes in Base64url, stored in that file (mode 0600) in place of whatever it
// held. Processes that need a new key at the same time agree on one: the first one stored is
// the one every one of them returns. The private-file errors pass unchanged.
std::string load_or_create_integrated_server_token(const EnvLookup& env, const std::filesystem::path& data_root);
std::string load_or_create_integrated_server_token();

// {"url": the server's WebSocket address for `port`, "token": the access key}; the address
// comes first, so a failure there leaves the key file untouched.
Json integrated_server_access(int port, const HostProbes& probes, const std::filesystem::path& data_root);
Json integrated_server_access(int port);

}  // namespace parlomo
