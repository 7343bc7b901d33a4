/*
 * Measures each PCM block's RMS and feeds the detector. The detector turns byte counts into audio
 * time, latches voice after enough loud blocks in a row, and notes the last active block, from
 * which the silence time-out is measured.
 */
#include "service/voice_detection.h"

#include <cmath>

namespace parlomo::service {

double pcm_rms(std::string_view audio) {
    // Clearing the low bit drops an odd trailing byte: 3201 bytes give 3200, that is 1600 samples.
    const size_t usable = audio.size() & ~static_cast<size_t>(1);
    if (usable == 0) return 0.0;
    // Exact in integers: 1600 samples of at most 2^30 each stay far below 2^63.
    uint64_t sum = 0;
    for (size_t i = 0; i < usable; i += 2) {
        const auto low = static_cast<uint8_t>(audio[i]);
        const auto high = static_cast<uint8_t>(audio[i + 1]);
        // Low byte first; the int16_t cast restores the sign, so 0x00 0x80 reads as -32768.
        const int64_t sample = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
        sum += static_cast<uint64_t>(sample * sample);
    }
    return std::sqrt(static_cast<double>(sum) / static_cast<double>(usable / 2));
}

bool VoiceDetector::observe(std::string_view block) { return observe(block.size(), pcm_rms(block) / PCM_FULL_SCALE); }

bool VoiceDetector::observe(size_t block_bytes, double rms) {
    // Multiplying before dividing keeps precision: 3200 bytes give 3200*1000/32000 = 100 ms.
    _elapsed_ms += static_cast<int64_t>(block_bytes) * 1000 / AUDIO_BYTES_PER_SECOND;
    _consecutive = rms >= VOICE_THRESHOLD ? _consecutive + 1 : 0;
    if (_consecutive >= VOICE_BLOCKS) _voice_detected = true;
    if (rms >= ACTIVITY_THRESHOLD) _last_voice_ms = _elapsed_ms;
    // Blocks between 0.002 and 0.003 break a loud run yet keep the recording alive. With a 2000 ms
    // time-out and last activity at 1000 ms, the recording ends after the block that reaches 3000
    // ms.
    return _timeout_ms > 0 && _voice_detected && _elapsed_ms - _last_voice_ms >= _timeout_ms;
}

}  // namespace parlomo::service
