// The catalogue readers on a damaged installation: the first byte picks the file that gets
// the rest (the gzip line file, or the JSON override file beside a valid line file). Any
// failure is one of the system's errors, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <zlib.h>

#include "core/errors.h"
#include "core/translator.h"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
    static const fs::path dir = [] {
        fs::path made = fs::temp_directory_path() / ("parlomo-fuzz-catalogue-" + std::to_string(::getpid()));
        fs::create_directories(made / "lines");
        fs::create_directories(made / "overrides");
        return made;
    }();
    return dir;
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string gzip(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const fs::path lines = root() / "lines" / "de.parlomo-l10n.gz";
    const fs::path overrides = root() / "overrides" / "de.json";
    switch (data[0] % 3) {
        case 0:  // raw bytes in the line file's place (mostly not gzip)
            write(lines, rest);
            write(overrides, "{}");
            break;
        case 1:  // a gzip stream of the text
            write(lines, gzip(rest));
            write(overrides, "{}");
            break;
        default:  // the override file
            write(lines, gzip("common.close\tQ2xvc2U=\n"));
            write(overrides, rest);
    }
    try {
        parlomo::_load_catalogue_from("de", {{root() / "lines", root() / "overrides"}});
    } catch (const parlomo::Error&) {
    }
    return 0;
}
