/*
 * Runs a timing check of a transcription engine on recorded speech. It parses a RIFF/WAVE file
 * into format fields and sample bytes, then feeds the samples through one engine in two passes.
 * Each pass installs a fresh text callback that stamps when the first piece of text arrives,
 * starts the engine, and sends the audio in 100 ms chunks paced to real time. It then stops the
 * engine to collect the final text. The timings and a digest of each pass's text go into one JSON
 * object written as a single line; on any failure the engine is closed and the error propagates.
 */
#include "engines/cloud_smoke.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "core/sha256.h"
#include "engines/cloud_streaming.h"

namespace parlomo::cloud_smoke {
namespace {

using Clock = std::chrono::steady_clock;

// Both passes go through the same engine object, with one start and one stop each.
constexpr int SESSIONS = 2;
constexpr const char* LANGUAGE = "fr-FR";
// 1600 samples of 2 bytes each, at 16000 samples per second.
constexpr size_t CHUNK_BYTES = 3200;        // 100 ms of audio
// 16000 samples per second times 2 bytes, the rate at which the chunks are sent.
constexpr double BYTES_PER_SECOND = 32000;  // real time

const char* const WRONG_FORMAT = "Expected PCM16 mono 16000 Hz WAV";

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            int code = errno;
            ::close(fd);
            throw_errno(path, code);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

uint32_t le32(const std::string& data, size_t at) {
    // Little-endian, as RIFF stores its integers; the caller must ensure four bytes exist at at.
    return static_cast<uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
}

uint16_t le16(const std::string& data, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(data[at]) |
                                 static_cast<unsigned char>(data[at + 1]) << 8);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// When the first text of one pass arrived; written on the engine's reader thread.
struct FirstText {
    std::mutex lock;
    // Stays empty until the callback first fires, and later pieces leave the stamp alone.
    std::optional<Clock::time_point> at;
};

}  // namespace

std::shared_ptr<TranscriptionEngine> cloud_bridge() { return CloudBridge::create(); }

WavAudio read_wav(const std::string& path) {
    const std::string data = read_file(path);
    // The header is RIFF, a 4-byte size that is not checked, and WAVE, 12 bytes in all, so chunks
    // start at offset 12.
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0) throw ValueError("file does not start with RIFF id");
    if (data.compare(8, 4, "WAVE") != 0) throw ValueError("not a WAVE file");

    WavAudio audio;
    bool have_format = false;
    size_t at = 12;
    // Each chunk has a 4-byte id and a 4-byte little-endian size; chunks with other ids are
    // skipped.
    while (at + 8 <= data.size()) {
        const std::string id = data.substr(at, 4);
        const size_t size = le32(data, at + 4);
        const size_t body = at + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > data.size()) throw ValueError("WAV format chunk is too short");
            uint16_t tag = le16(data, body);
            const int bits = le16(data, body + 14);
            // WAVE_FORMAT_EXTENSIBLE names its format in the first two bytes of its sub-format.
            if (tag == 0xFFFE && size >= 40 && body + 26 <= data.size()) tag = le16(data, body + 24);
            if (tag != 1) throw ValueError("unknown WAV format: " + std::to_string(tag));
            audio.channels = le16(data, body + 2);
            audio.frame_rate = static_cast<int>(le32(data, body + 4));
            // Rounds bits up to whole bytes: 12 bits gives 2, and 24 gives 3.
            audio.sample_width = (bits + 7) / 8;
            if (audio.channels == 0 || audio.sample_width == 0) throw ValueError("bad WAV format");
            have_format = true;
        } else if (id == "data") {
            if (!have_format) throw ValueError("WAV data chunk before format chunk");
            const size_t frame_bytes = static_cast<size_t>(audio.channels) * audio.sample_width;
            // Drops a partial frame, so a 7-byte data size with 2-byte frames keeps 6; the bytes
            // actually present limit it further when the file is cut short.
            const size_t declared = size / frame_bytes * frame_bytes;
            audio.frames = data.substr(body, std::min(declared, data.size() - body));
            return audio;
        }
        at = body + size + (size & 1);  // chunks are padded to an even length
    }
    throw ValueError("WAV format chunk and/or data chunk missing");
}

int run(const std::string& path, const BridgeType& bridge_type, std::ostream& out) {
    std::string samples;
    {
        // The format is checked before the engine is built, so a wrong file never creates one.
        WavAudio audio = read_wav(path);
        if (audio.channels != 1 || audio.sample_width != 2 || audio.frame_rate != 16000) {
            throw ValueError(WRONG_FORMAT);
        }
        samples = std::move(audio.frames);
    }

    std::shared_ptr<TranscriptionEngine> engine = bridge_type();
    try {
        Json sessions = Json::array();
        for (int session = 0; session < SESSIONS; ++session) {
            // Each pass gets a new FirstText shared with its callback, so a callback kept from an
            // earlier pass stamps that pass's record, not this one.
            auto first = std::make_shared<FirstText>();
            // Taken before start, so firstTextMs includes the time the engine needs to start.
            const Clock::time_point started = Clock::now();
            engine->set_on_text([first](const std::string&) {
                std::lock_guard guard(first->lock);
                if (!first->at) first->at = Clock::now();
            });
            engine->start(LANGUAGE);
            for (size_t offset = 0; offset < samples.size(); offset += CHUNK_BYTES) {
                engine->send_audio(std::string_view(samples).substr(offset, CHUNK_BYTES));
                // The target counts a whole chunk, also after a shorter last one.
                const double target = static_cast<double>(offset + CHUNK_BYTES) / BYTES_PER_SECOND;
                const double delay = target - std::chrono::duration<double>(Clock::now() - started).count();
                if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            }
            // Finalization is timed from after the last chunk's pacing sleep to the return of
            // stop.
            const Clock::time_point committed = Clock::now();
            const std::string text = engine->stop();
            std::optional<Clock::time_point> first_at;
            {
                std::lock_guard guard(first->lock);
                first_at = first->at;
            }
            // Fails the pass when stop returned empty text or no piece ever reached the callback.
            if (text.empty() || !first_at) throw RuntimeError("Cloud returned no text");
            Json report = Json::object();
            report["firstTextMs"] = ms_between(started, *first_at);
            report["finalizationMs"] = ms_between(committed, Clock::now());
            report["textSha256"] = sha256_hex(text);
            sessions.push_back(std::move(report));
        }
        Json result = Json::object();
        result["cloudOnly"] = true;
        result["sessions"] = std::move(sessions);
        // Printed only once both passes have succeeded, so a failure writes nothing.
        out << json_line(result) << '\n';
        out.flush();
    } catch (...) {
        try {
            // The engine is closed on the failure path too; an error from close is dropped so the
            // original one is rethrown.
            engine->close();
        } catch (...) {
            // The pass's own failure is the one to report.
        }
        throw;
    }
    engine->close();
    return 0;
}

}  // namespace parlomo::cloud_smoke
