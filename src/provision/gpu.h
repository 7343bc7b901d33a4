// Which engine targets this machine's NVIDIA GPU allows, through NVIDIA's query tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace parlomo::provision {

// The GPU query tool lets a stuck driver hold it; it gets this long.
inline constexpr std::chrono::milliseconds GPU_QUERY_TIMEOUT{10000};
// One line per GPU fits many times over; a tool that writes more is broken, not a GPU list.
inline constexpr size_t GPU_QUERY_OUTPUT_LIMIT = 65536;

// The query tool's path: PARLOMO_NVIDIA_SMI (trimmed) when that path exists, else
// "nvidia-smi" found on PATH, else the first existing of the usual places; or nothing.
std::optional<std::string> _nvidia_smi();

// (SM code, GPU name) of the first GPU whose compute capability qualifies, or nothing: no
// tool, a tool that cannot start, runs past `timeout` or writes more than
// GPU_QUERY_OUTPUT_LIMIT bytes (it is stopped with its process group at once), or no
// qualifying line. DecodeError when the tool prints text that is not UTF-8.
std::optional<std::pair<std::string, std::string>> detect_gpu_sm(
    std::chrono::milliseconds timeout = GPU_QUERY_TIMEOUT);

// What the query tool's `output` says: (SM code, GPU name) of its first line whose compute
// capability qualifies, or nothing. DecodeError, naming `tool`, when it is not UTF-8.
std::optional<std::pair<std::string, std::string>> _parse_gpu_output(const std::string& output,
                                                                     const std::string& tool);

}  // namespace parlomo::provision
