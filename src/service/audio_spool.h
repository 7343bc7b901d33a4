// Keeps the audio of one dictation as a private WAV file (16 kHz, mono, signed 16-bit PCM,
// one 44-byte header) for the history. The audio goes straight to a private temporary file
// ".parlomo-<random>.wav.part" behind a 44-byte placeholder, as it arrives; finalisation
// writes the real header over the placeholder, syncs, and renames the file into place as
// "<local time %Y%m%d-%H%M%S>-<16 hex digits>.wav". Nothing is held in memory or read back.
//
// A spool belongs to the one dictation thread that built it; it has no lock. Whatever
// happens, no temporary file outlives the spool: a spool destroyed while still open
// cancels itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace parlomo::service {

// The retention limit was reached; a member of the input/output family.
class AudioRetentionLimitError : public IOError {
public:
    using IOError::IOError;
    const char* type_name() const noexcept override { return "AudioRetentionLimitError"; }
};

inline constexpr const char* AUDIO_RETENTION_LIMIT_MESSAGE = "La limite de conservation audio a été atteinte.";

class RetainedAudioSpool {
public:
    static constexpr int sample_rate = 16000;
    static constexpr int channels = 1;
    static constexpr int sample_width = 2;
    static constexpr int64_t default_max_bytes = 536870912;
    // The RIFF chunk size, 36 + data bytes, must fit its unsigned 32-bit field.
    static constexpr int64_t largest_max_bytes = 4294967295LL - 36;
    static constexpr size_t header_bytes = 44;

    using LogFn = std::function<void(const std::string&)>;

    // Makes `directory` private (0700; DATA_ROOT/"history-audio" when none is given) and
    // creates the temporary file (0600, exclusive, never through a symbolic link).
    // `max_bytes` is clamped to 2..largest_max_bytes. `log` receives the clean-up failures
    // (empty: the diagnostic log). A failed construction leaves no file.
    explicit RetainedAudioSpool(std::optional<std::filesystem::path> directory = std::nullopt,
                                int64_t max_bytes = default_max_bytes, LogFn log = {});
    RetainedAudioSpool(const RetainedAudioSpool&) = delete;
    RetainedAudioSpool& operator=(const RetainedAudioSpool&) = delete;
    ~RetainedAudioSpool();

    // Appends the block's whole samples (a trailing odd byte is dropped). ValueError once
    // finalised or cancelled; AudioRetentionLimitError, with nothing written, when the block
    // would pass the limit; the system error of a failed write.
    void write(std::string_view audio);

    // The path of the new WAV file; empty when the spool was finalised or cancelled, or
    // holds no audio (then it is cancelled). On any failure the spool is cancelled, no file
    // remains, and the error is raised.
    std::string finalize();

    // Closes and removes the temporary file; its own failures are logged, not raised. Does
    // nothing after a finalisation or a cancellation.
    void cancel();

    // Removes the temporary files that spools of an earlier service left in `directory` when
    // that service was killed mid-dictation: recorded speech that no deletion would ever
    // reach. Only the service calls it, at start, when no other service can be running.
    // Failures are given to `log`, not raised; a missing directory holds nothing. Returns how
    // many files went.
    static int remove_stale_files(const std::filesystem::path& directory, const LogFn& log);

    const std::filesystem::path& directory() const { return _directory; }
    int64_t max_bytes() const { return _max_bytes; }
    int64_t bytes_written() const { return _bytes_written; }
    // The temporary file while the spool is open.
    const std::optional<std::filesystem::path>& temporary_path() const { return _temporary; }

private:
    void _write_bytes(std::string_view data);
    void _close_stream();
    void _log(const std::string& message) const;

    std::filesystem::path _directory;
    int64_t _max_bytes;
    LogFn _log_fn;
    std::optional<std::filesystem::path> _temporary;
    int _fd = -1;
    int64_t _bytes_written = 0;
};

// The 44-byte header of a WAV file holding `data_bytes` bytes of the spool's PCM.
std::string wav_header(uint32_t data_bytes);

}  // namespace parlomo::service
