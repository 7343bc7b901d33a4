// The runtime manifest as the download host publishes it, or as a damaged runtime directory
// holds its cached copy: the decoding, the rules of the "whisper" runtime, and the selection
// of the files of each target with the entry checks that the installation makes before it
// writes anything. A manifest that passes is written as the cached copy is, and that copy
// reads back, passes again and equals it (the installation compares the two).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "provision/runtime_files.h"
#include "provision/runtime_manifest.h"

using namespace parlomo;
using namespace parlomo::provision;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Json manifest;
    try {
        manifest = _parse_manifest_text(text);
        _validate_runtime_manifest("whisper", manifest);
    } catch (const ValueError&) {
        return 0;
    }
    for (const std::optional<std::string>& target :
         {std::optional<std::string>(), std::optional<std::string>("ctranslate2"), std::optional<std::string>("cuda-86")}) {
        try {
            for (const ManifestEntry& entry : _required_files(manifest, target)) {
                if (!_usable_entry(entry)) continue;
                _normalized_path(entry["path"].get_ref<const std::string&>());
                _entry_sha256(entry);
            }
        } catch (const ValueError&) {
        }
    }
    const Json cached = _parse_manifest_text(json_line(manifest, true));
    _validate_runtime_manifest("whisper", cached);
    if (!_same_json(manifest, cached)) std::abort();
    return 0;
}
