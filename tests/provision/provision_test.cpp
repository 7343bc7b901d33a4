// The entry points, the directory locks and the status emitter.
#include "provision/provision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/errors.h"
#include "provision/runtime_manifest.h"
#include "provision_test_support.h"
#include "support/provision_hosts.h"
#include "support/stand_in_programs.h"
#include "support/temp_dir.h"

namespace parlomo::provision {
namespace {

namespace fs = std::filesystem;
using parlomo::testing::BuildHosts;
using parlomo::testing::read_file;
using parlomo::testing::RuntimeRelease;
using parlomo::testing::TempDir;
using testing::Environment;
using testing::StatusLog;

TEST(Locks, one_lock_per_path_text_for_the_life_of_the_process) {
    TempDir dir;
    // _lock_for hands back a reference to one mutex per path text, and that mutex lasts for the
    // life of the process.
    std::mutex& first = _lock_for(dir / "models");
    EXPECT_EQ(&first, &_lock_for(dir / "models"));
    EXPECT_NE(&first, &_lock_for(dir / "runtime"));
    // Keyed by the text: a relative path to the same directory is another lock.
    fs::current_path(dir.path());
    // After the working directory changes, "models" names the same directory as before but is a
    // different text.
    EXPECT_NE(&first, &_lock_for("models"));
    fs::remove_all(dir / "models");
    // Removing the directory does not drop its lock, so the same mutex comes back.
    EXPECT_EQ(&first, &_lock_for(dir / "models"));
}

TEST(Emit, calls_the_callback_when_there_is_one_and_lets_its_error_through) {
    // With no callback, _emit does nothing.
    _emit({}, "ignored");
    StatusLog status;
    _emit(status.fn(), "texte");
    EXPECT_EQ(status.texts, (std::vector<std::string>{"texte"}));
    // An exception from the callback reaches _emit's caller with its type unchanged.
    EXPECT_THROW(_emit([](const std::string&) { throw RuntimeError("stop"); }, "x"), RuntimeError);
}

TEST(BuildSettings, the_model_table_and_the_hosts_have_their_forms) {
    EXPECT_EQ(MODELS_BASE.rfind("https://", 0), 0u);
    EXPECT_EQ(MODELS_BASE.find('/', 8), std::string::npos);
    EXPECT_EQ(WHISPER_MODEL_BASE.back(), '/');
    // Five files in a fixed order, each with a positive size and a 64-character SHA-256 in hex.
    ASSERT_EQ(WHISPER_MODEL_FILES.size(), 5u);
    const char* names[] = {"config.json", "model.bin", "preprocessor_config.json", "tokenizer.json", "vocabulary.json"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(WHISPER_MODEL_FILES[i].name, names[i]);
        EXPECT_GT(WHISPER_MODEL_FILES[i].size, 0);
        EXPECT_EQ(WHISPER_MODEL_FILES[i].sha256.size(), 64u);
    }
    // Five capabilities, as many as the rows that qualify in the GPU detection test: 6.1, 7.5,
    // 8.6, 8.9 and 12.0.
    EXPECT_EQ(_CAPABILITY_TO_SM.size(), 5u);
    // Chunks of 1 MiB, the step that sets the first percentage in the model file tests.
    EXPECT_EQ(_CHUNK, 1048576u);
}

class EntryPoints : public ::testing::Test {
protected:
    BuildHosts hosts;
    TempDir dir{"parlomo-data"};
    RuntimeRelease release;
    Environment env;

    void SetUp() override {
        // The counts below depend on the model table built into the program matching the files
        // BuildHosts publishes.
        if (!BuildHosts::build_has_test_model()) GTEST_SKIP() << "the build's model files are not the test stand-ins";
        // The release holds one shared file and one ctranslate2 file, so installing the runtime
        // downloads two files.
        release.add("shared", "sorell-whisper-bridge", "#!/bin/sh\necho ready\n");
        release.add("ctranslate2", "providers/ctranslate2/libctranslate2.so", "library");
        release.publish(hosts.host);
        hosts.publish_model();
    }
    // Manifest fetches are left out, so the counts below cover only downloaded files.
    std::vector<std::string> file_requests() {
        std::vector<std::string> out;
        for (const auto& path : hosts.host.requested_paths()) {
            if (path.find("manifest.json") == std::string::npos) out.push_back(path);
        }
        return out;
    }
};

TEST_F(EntryPoints, ensure_premium_installs_runtime_then_model_and_a_second_call_downloads_nothing) {
    StatusLog status;
    ensure_premium(dir.path(), "ctranslate2", status.fn());
    const fs::path runtime = dir / "runtime/whisper-ctranslate2";
    const fs::path model = dir / "models/whisper-ctranslate2";
    EXPECT_EQ(read_file(runtime / "sorell-whisper-bridge"), "#!/bin/sh\necho ready\n");
    EXPECT_TRUE(fs::exists(runtime / "runtime-manifest.json"));
    for (const auto& file : WHISPER_MODEL_FILES) EXPECT_EQ(fs::file_size(model / file.name), static_cast<uintmax_t>(file.size));
    ASSERT_FALSE(status.texts.empty());
    // The engine text comes first because the runtime step runs before the model step.
    EXPECT_EQ(status.texts.front(), "Préparation du moteur Whisper…");
    EXPECT_NE(std::find(status.texts.begin(), status.texts.end(), "Préparation du modèle Whisper…"), status.texts.end());
    EXPECT_EQ(status.texts.back(), "Téléchargement du modèle Whisper · 100%");
    // Two runtime files plus the five model files make seven downloads.
    EXPECT_EQ(file_requests().size(), 2u + WHISPER_MODEL_FILES.size());

    // The CPU target carries the same target key: nothing more to fetch.
    StatusLog again;
    ensure_premium(dir.path(), "ctranslate2", again.fn());
    // No text and no file download on the second call; manifest fetches are not counted here.
    EXPECT_TRUE(again.texts.empty());
    EXPECT_TRUE(file_requests().empty());
}

TEST_F(EntryPoints, a_status_callback_that_raises_in_the_runtime_step_ends_before_the_model) {
    struct Stop {};
    // The first text comes from the runtime step, so throwing there stops the call before the
    // model directory is made.
    EXPECT_THROW(ensure_premium(dir.path(), "ctranslate2", [](const std::string&) { throw Stop{}; }), Stop);
    EXPECT_FALSE(fs::exists(dir / "models"));
    // The directories are free again for the next call.
    ensure_premium(dir.path(), "ctranslate2");
    EXPECT_TRUE(fs::exists(dir / "models/whisper-ctranslate2/model.bin"));
}

TEST_F(EntryPoints, a_failing_runtime_leaves_the_model_alone) {
    // Without the runtime manifest the runtime step fails with IOError, and the model step never
    // runs.
    hosts.host.remove(BuildHosts::path_of(RUNTIME_MANIFEST_URLS.at("whisper")).substr(1));
    EXPECT_THROW(ensure_premium(dir.path(), "ctranslate2"), IOError);
    EXPECT_FALSE(fs::exists(dir / "models"));
    // ensure_premium_model installs the model alone and never creates the runtime directory.
    ensure_premium_model(dir.path());
    EXPECT_TRUE(fs::exists(dir / "models/whisper-ctranslate2/model.bin"));
    EXPECT_FALSE(fs::exists(dir / "runtime"));
}

TEST_F(EntryPoints, two_threads_provisioning_one_directory_take_turns) {
    std::atomic<int> texts{0};
    const StatusFn count = [&](const std::string&) { ++texts; };
    std::thread other([&] { ensure_premium(dir.path(), "ctranslate2", count); });
    // Both threads run the same provisioning at the same time, and the directory locks make them
    // take turns.
    ensure_premium(dir.path(), "ctranslate2", count);
    other.join();
    // One of them did the work; the other found everything complete.
    EXPECT_EQ(file_requests().size(), 2u + WHISPER_MODEL_FILES.size());
}

TEST_F(EntryPoints, prefetch_provisions_the_first_target_only_when_asked_and_when_there_is_one) {
    TempDir tools;
    parlomo::testing::StandInPrograms programs(tools.path());
    programs.add("nvidia-smi");  // prints nothing: no qualifying GPU
    // The script prints nothing, so no GPU qualifies.
    env.set("PARLOMO_NVIDIA_SMI", (programs.bin() / "nvidia-smi").string());

    // With false, prefetch does not even run the query.
    prefetch(dir.path(), {}, false);
    EXPECT_TRUE(programs.calls("nvidia-smi").empty());
    env.set("PARLOMO_WHISPER_PROVIDER", "cuda");
    // cuda with no qualifying GPU leaves no target, so nothing is requested or installed.
    prefetch(dir.path(), {}, true);
    EXPECT_EQ(programs.calls("nvidia-smi").size(), 1u);
    EXPECT_TRUE(hosts.host.requests().empty());
    EXPECT_FALSE(fs::exists(dir / "runtime"));

    env.set("PARLOMO_WHISPER_PROVIDER", "auto");
    // "auto" still offers cpu, and prefetch provisions it in full, runtime and model.
    prefetch(dir.path(), {}, true);
    EXPECT_TRUE(fs::exists(dir / "runtime/whisper-ctranslate2/sorell-whisper-bridge"));
    EXPECT_TRUE(fs::exists(dir / "models/whisper-ctranslate2/model.bin"));
}

}  // namespace
}  // namespace parlomo::provision
