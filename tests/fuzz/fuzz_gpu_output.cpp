// The GPU query tool's output as any program in its place, or a broken driver, may print it:
// UTF-8 or the decoding error, then the first line whose capability is in the table. A GPU
// found has an SM code of the table and a trimmed name on one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "core/unicode.h"
#include "provision/gpu.h"
#include "provision/provision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    try {
        const auto gpu = parlomo::provision::_parse_gpu_output(output, "nvidia-smi");
        if (!gpu) return 0;
        bool known = false;
        for (const auto& [capability, sm] : parlomo::provision::_CAPABILITY_TO_SM) known = known || sm == gpu->first;
        if (!known || gpu->second.find_first_of("\r\n") != std::string::npos ||
            parlomo::unicode::trim(gpu->second) != gpu->second) {
            std::abort();
        }
    } catch (const parlomo::DecodeError&) {
    }
    return 0;
}
