// What the provisioning tests share: file contents, digests, and a recorder of status texts.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "provision/provision.h"

namespace parlomo::provision::testing {

// `size` bytes that differ with `seed`, so that two contents never match by accident.
inline std::string bytes_of(size_t size, int seed = 1) {
    std::string out(size, '\0');
    std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(seed);
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = static_cast<char>(state >> 24);
    }
    return out;
}

inline std::string digest_of(const std::string& content) { return sha256_hex(content); }

struct StatusLog {
    std::vector<std::string> texts;
    StatusFn fn() {
        return [this](const std::string& text) { texts.push_back(text); };
    }
};

struct ProgressLog {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    ProgressFn fn() {
        return [this](std::int64_t done, std::int64_t expected) { calls.emplace_back(done, expected); };
    }
};

// Sets environment variables for one test and puts the old values back.
class Environment {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        if (!_saved.count(name)) {
            const char* old = getenv(name);
            _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~Environment() {
        for (const auto& [name, value] : _saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> _saved;
};

}  // namespace parlomo::provision::testing
