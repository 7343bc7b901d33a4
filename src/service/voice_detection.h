// Voice detection and the silence time-out of a dictation, decided block by block from the
// recorder's raw PCM (signed 16-bit little-endian, 16 kHz, mono). Time is audio time,
// counted from byte counts, so a slow engine or a backlog never moves the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parlomo::service {

inline constexpr size_t CAPTURE_BLOCK_BYTES = 3200;  // 100 ms
inline constexpr int64_t AUDIO_BYTES_PER_SECOND = 32000;
inline constexpr double PCM_FULL_SCALE = 32768.0;
// Normalised RMS at or above which a block is loud (about -50.5 dBFS)...
inline constexpr double VOICE_THRESHOLD = 0.003;
// ...and at or above which it still counts as activity (about -54.0 dBFS).
inline constexpr double ACTIVITY_THRESHOLD = 0.002;
// Loud blocks in a row that mark voice (200 ms).
inline constexpr int VOICE_BLOCKS = 2;

// Root mean square of the block's whole samples (an odd trailing byte is ignored), from
// 0.0 to 32768.0; 0.0 for a block without a whole sample.
double pcm_rms(std::string_view audio);

// The capture state of one dictation.
class VoiceDetector {
public:
    // `timeout_ms` 0 or less: the recording never ends by itself.
    explicit VoiceDetector(int64_t timeout_ms) : _timeout_ms(timeout_ms) {}

    // Takes the next block as read and returns true when the recording should end after it
    // (the silence time-out has passed since the last activity, once voice was heard).
    bool observe(std::string_view block);
    // The same decision from the block's length and its normalised RMS (0.0 to 1.0).
    bool observe(size_t block_bytes, double level);

    int64_t elapsed_ms() const { return _elapsed_ms; }
    int consecutive() const { return _consecutive; }
    bool voice_detected() const { return _voice_detected; }
    int64_t last_voice_ms() const { return _last_voice_ms; }

private:
    int64_t _timeout_ms;
    int64_t _elapsed_ms = 0;
    int _consecutive = 0;
    bool _voice_detected = false;
    int64_t _last_voice_ms = 0;
};

}  // namespace parlomo::service
