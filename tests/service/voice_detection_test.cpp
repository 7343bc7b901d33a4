/*
 * Checks pcm_rms, the root mean square of bytes read as 16-bit little-endian samples. It also
 * checks VoiceDetector, which turns byte counts and block levels into audio time and tells through
 * observe() when a recording should end. Each table row is fed step by step until observe returns
 * true.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/voice_detection.h"

namespace parlomo::service {
namespace {

// Writes each value's low byte, then its high byte, in two's complement, so 256 becomes "\x00\x01"
// and -1 becomes "\xff\xff".
std::string samples(const std::vector<int16_t>& values) {
    std::string out;
    for (int16_t v : values) {
        auto u = static_cast<uint16_t>(v);
        out += static_cast<char>(u & 0xff);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// 1600 samples make 3200 bytes, which the detector counts as 100 ms, as the audio-time test shows.
std::string constant_block(int16_t value, size_t count = 1600) { return samples(std::vector<int16_t>(count, value)); }

TEST(Loudness, is_the_exact_rms_of_whole_little_endian_samples) {
    EXPECT_EQ(pcm_rms(""), 0.0);
    EXPECT_EQ(pcm_rms(std::string(1, '\x7f')), 0.0);
    EXPECT_EQ(pcm_rms(constant_block(0)), 0.0);
    // The most negative sample over PCM_FULL_SCALE is exactly 1.0, so full scale is 32768, not
    // 32767.
    EXPECT_EQ(pcm_rms(constant_block(-32768)) / PCM_FULL_SCALE, 1.0);
    EXPECT_EQ(pcm_rms(constant_block(32767)), 32767.0);
    EXPECT_EQ(pcm_rms(samples({1000, -1000, 1000, -1000})), 1000.0);
    // (9 + 16 + 0) / 3 under the root.
    EXPECT_DOUBLE_EQ(pcm_rms(samples({3, 4, 0})), std::sqrt(25.0 / 3.0));
    // Byte order: 0x0100 is 256, not 1.
    EXPECT_EQ(pcm_rms(std::string("\x00\x01", 2)), 256.0);
    // An odd trailing byte is left out of the measure.
    EXPECT_EQ(pcm_rms(samples({16}) + "\xff"), 16.0);
}

struct Step {
    size_t bytes;
    double level;
};

struct DetectionRow {
    const char* what;
    int timeout_ms;
    std::vector<Step> steps;
    int ends_after;  // index of the block after which the recording ends; -1: never
};

std::vector<Step> repeat(size_t count, double level, size_t bytes = CAPTURE_BLOCK_BYTES) {
    return std::vector<Step>(count, Step{bytes, level});
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(VoiceDetection, ends_after_the_silence_time_out_once_voice_was_heard) {
    // In the first row the voice blocks are indices 0 and 1, so with 100 ms blocks the 3000 ms
    // time-out falls on index 31. With 3199-byte blocks each adds 99 ms, so index 11 is 990 ms
    // after index 1.
    const DetectionRow rows[] = {
        {"voice then 30 silent blocks end on the 30th", 3000, join({repeat(2, 0.01), repeat(40, 0.0)}), 31},
        {"exactly the thresholds count", 3000, join({repeat(2, VOICE_THRESHOLD), repeat(40, 0.0)}), 31},
        {"one loud block alone is no voice", 3000, join({repeat(1, 0.5), repeat(1, 0.0), repeat(1, 0.5), repeat(60, 0.0)}),
         -1},
        {"blocks between the thresholds never mark voice", 500, repeat(100, 0.0025), -1},
        {"activity after voice postpones the end", 1000,
         join({repeat(2, 0.01), repeat(9, 0.0), repeat(1, ACTIVITY_THRESHOLD), repeat(20, 0.0)}), 21},
        {"just below activity does not", 1000,
         join({repeat(2, 0.01), repeat(9, 0.0), repeat(1, ACTIVITY_THRESHOLD * 0.999), repeat(20, 0.0)}), 11},
        {"a time-out of zero never ends", 0, join({repeat(2, 0.01), repeat(400, 0.0)}), -1},
        {"a negative time-out never ends", -1, join({repeat(2, 0.01), repeat(400, 0.0)}), -1},
        {"time is counted from bytes: 3199-byte blocks give 99 ms", 990,
         join({repeat(2, 0.01, 3199), repeat(20, 0.0, 3199)}), 11},
        {"one-byte blocks add no time", 500, join({repeat(2, 0.01), repeat(1000, 0.0, 1)}), -1},
    };
    for (const auto& row : rows) {
        VoiceDetector detector(row.timeout_ms);
        int ended = -1;
        for (size_t i = 0; i < row.steps.size(); ++i) {
            if (detector.observe(row.steps[i].bytes, row.steps[i].level)) {
                ended = static_cast<int>(i);
                break;
            }
        }
        EXPECT_EQ(ended, row.ends_after) << row.what;
    }
}

TEST(VoiceDetection, keeps_its_state_as_audio_time) {
    VoiceDetector detector(3000);
    EXPECT_FALSE(detector.observe(std::string(3199, '\0')));
    EXPECT_EQ(detector.elapsed_ms(), 99);
    // One byte is no whole sample and adds no time.
    EXPECT_FALSE(detector.observe(std::string(1, '\x7f')));
    EXPECT_EQ(detector.elapsed_ms(), 99);
    // A single loud block only starts the run; voice needs a second one.
    EXPECT_FALSE(detector.observe(constant_block(-32768)));
    EXPECT_EQ(detector.consecutive(), 1);
    EXPECT_FALSE(detector.voice_detected());
    EXPECT_FALSE(detector.observe(constant_block(99)));  // 99/32768 >= 0.003
    EXPECT_TRUE(detector.voice_detected());
    // 99 + 0 + 100 + 100: the end of the second loud block.
    EXPECT_EQ(detector.last_voice_ms(), 299);
    EXPECT_FALSE(detector.observe(constant_block(98)));  // below voice, above activity
    // Below the voice level the run breaks, but activity still moves the last voice time forward.
    EXPECT_EQ(detector.consecutive(), 0);
    EXPECT_EQ(detector.last_voice_ms(), 399);
    EXPECT_TRUE(detector.voice_detected());
}

}  // namespace
}  // namespace parlomo::service
