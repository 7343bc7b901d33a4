#include "service/engine_factory.h"

#include "core/errors.h"

namespace parlomo::service {
namespace {

// Stands in for the cloud engine until this build carries one: the service starts, reports
// the engine ready and answers every command, and a dictation fails with this message.
class MissingCloudEngine final : public TranscriptionEngine {
public:
    MissingCloudEngine() : TranscriptionEngine("CLOUD", "cloud") {}
    void ensure_loaded(const std::string&) override {}
    void start(const std::string&) override { unavailable(); }
    void send_audio(std::string_view) override { unavailable(); }
    std::string stop() override { unavailable(); }
    void close() override {}

private:
    [[noreturn]] static void unavailable() {
        throw RuntimeError("Le moteur de dictée cloud n’est pas disponible dans cette version de Parlomo.");
    }
};

}  // namespace

std::shared_ptr<TranscriptionEngine> new_cloud_engine(bool) { return std::make_shared<MissingCloudEngine>(); }

}  // namespace parlomo::service
