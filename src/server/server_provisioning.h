// What the integrated server asks of provisioning: the engine targets this machine allows,
// best first, and the installation of one target's runtime and model under the data
// directory. The service hands in provisioning's own (provision/server_targets.h); tests
// hand in scripted ones.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace parlomo {

// Callback taking one status text; raising from it stops the provisioning that called it.
using StatusFn = std::function<void(const std::string&)>;

// The (target, provider, device) of one engine runtime, as provisioning offers them (this
// declaration is provisioning's own too).
struct PremiumTarget {
    std::string target;    // runtime target key handed to ensure_premium ("ctranslate2")
    std::string provider;  // execution provider to start the engine with: "cuda" or "cpu"
    std::string device;    // the device label to show: the GPU's name, or "CPU"
    friend bool operator==(const PremiumTarget&, const PremiumTarget&) = default;
};

struct ServerProvisioning {
    std::function<std::vector<PremiumTarget>()> premium_targets;
    std::function<void(const std::filesystem::path& data_root, const std::string& target, const StatusFn& on_status)>
        ensure_premium;
};

}  // namespace parlomo
