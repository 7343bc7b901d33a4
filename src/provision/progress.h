// The running percentage that the installers report over all the files of one call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "provision/provision.h"

namespace parlomo::provision {

class PercentReporter {
public:
    // `prefix` is the text before the percentage, such as "Téléchargement du modèle Whisper · ".
    PercentReporter(const StatusFn& on_status, std::string prefix, std::int64_t total)
        : _on_status(on_status), _prefix(std::move(prefix)), _total(total > 0 ? total : 1) {}

    // A file counted whole: found complete, or downloaded.
    void add_done(std::int64_t bytes) { _done += bytes; }

    // `current` bytes of the file in progress; emits only when the whole percentage changes.
    void report(std::int64_t current) {
        // In 128 bits: sizes come from outside and their sum times 100 must not wrap.
        const __int128 scaled = (static_cast<__int128>(_done) + current) * 100 / _total;
        const int percentage = static_cast<int>(std::clamp<__int128>(scaled, 0, 100));
        if (percentage == _last) return;
        _last = percentage;
        _emit(_on_status, _prefix + std::to_string(percentage) + "%");
    }

    ProgressFn progress_fn() {
        return [this](std::int64_t current, std::int64_t) { report(current); };
    }

private:
    const StatusFn& _on_status;
    std::string _prefix;
    std::int64_t _total;
    std::int64_t _done = 0;
    int _last = -1;
};

}  // namespace parlomo::provision
