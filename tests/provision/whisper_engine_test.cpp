// Loading the local engine: targets, provisioning, the bridge's command line and start, the
// fallback from one target to the next, and loading again after the child ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/errors.h"
#include "support/failure_of.h"
#include "whisper_test_support.h"

using namespace parlomo;
using namespace parlomo::testing;
using namespace std::chrono_literals;

namespace {

// The reason the engine gives when no target is offered; the "no target" case and the last test
// expect it right after "RuntimeError: ".
const std::string NO_TARGET = "Aucune cible Premium compatible.";
// The per-target reason recorded when a child never answers within options.ready; the all-failing
// test expects it for the silent cuda target.
const std::string NO_ANSWER = "Le bridge Whisper n'a pas répondu à temps.";

// Derives the expected --threads value from the same function and processor count the engine uses,
// so the expected command line holds on any machine.
std::string expected_threads() {
    return std::to_string(whisper_bridge_threads(std::thread::hardware_concurrency()));
}

}  // namespace

TEST(WhisperEngine, threads_follow_the_logical_processors_up_to_eight) {
    // Pairs of processor count and thread count: zero processors gives 4, counts up to 8 pass
    // through unchanged, and 32 is capped at 8.
    const std::vector<std::pair<unsigned, unsigned>> cases = {{0, 4}, {1, 1}, {4, 4}, {8, 8}, {32, 8}};
    // The processor count is streamed into the failure message so a failing pair names itself.
    for (auto [processors, threads] : cases) EXPECT_EQ(whisper_bridge_threads(processors), threads) << processors;
}

TEST(WhisperEngine, command_line_with_and_without_the_vocabulary_file) {
    FakeBridge bridge("ready");
    EngineRig rig;
    auto engine = rig.make();
    // This dictation runs before any vocabulary file exists, so its command line must end at the
    // language with no --vocabulary-file.
    ASSERT_EQ(dictate(*engine), "text:Bonjour le monde");
    engine->close();

    // The file is written world-readable (0644); the checks below expect the engine to narrow the
    // file to 0600 and its directory to 0700 when it passes it on.
    std::filesystem::create_directories(rig.vocabulary().parent_path());
    write_file(rig.vocabulary(), "Parlomo\nOrvalen\n");
    ::chmod(rig.vocabulary().c_str(), 0644);
    // A second start after close, with one block in English, this time with the vocabulary file
    // present.
    ASSERT_EQ(dictate(*engine, 1, "en-US"), "text:Bonjour le monde");
    engine->close();

    // Shared prefix of every start; the language value and, when a file exists, the vocabulary
    // arguments follow "--language".
    const std::vector<std::string> base = {"--model-root", bridge.model().string(), "--provider", "cpu",
                                           "--threads", expected_threads(), "--language"};
    // Returns a copy of base with tail appended, so each expected start is built without changing
    // base.
    auto with = [&](std::vector<std::string> tail) {
        auto args = base;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    // The fake bridge records one argument list per process it ran, so two dictations with a close
    // between them mean two starts.
    const auto starts = bridge.starts();
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_EQ(starts[0], with({"fr-FR"}));
    EXPECT_EQ(starts[1], with({"en-US", "--vocabulary-file", rig.vocabulary().string()}));
    EXPECT_EQ(mode_of(rig.vocabulary()), 0600U);
    EXPECT_EQ(mode_of(rig.vocabulary().parent_path()), 0700U);
    // Provisioning runs once per start, each time with the data root and the target's first field,
    // "ctranslate2".
    EXPECT_EQ(rig.provisioned_targets(),
              (std::vector<std::string>{(rig.profile.path() / "data").string() + " ctranslate2",
                                        (rig.profile.path() / "data").string() + " ctranslate2"}));
    // Provisioning's status texts reach the log without their control characters.
    EXPECT_EQ(rig.log->count("Whisper: prêt [0m"), 2U);
    // Waits until no reader thread remains, so none logs into rig after the test returns.
    EXPECT_TRUE(readers_end());
}

TEST(WhisperEngine, a_loaded_child_serves_every_dictation_whatever_its_language) {
    FakeBridge bridge("ready");
    EngineRig rig;
    auto engine = rig.make();
    ASSERT_EQ(dictate(*engine, 1, "fr-FR"), "text:Bonjour le monde");
    const auto lines = rig.log->lines().size();
    // ensure_loaded with another language on an already loaded child must neither restart it nor
    // log anything.
    engine->ensure_loaded("en-US");
    ASSERT_EQ(dictate(*engine, 1, "en-US"), "text:Bonjour le monde");
    EXPECT_EQ(bridge.starts().size(), 1U);
    // The child keeps the language of its own start; the language of each dictation reaches it
    // through START, as the next check shows.
    EXPECT_EQ(bridge.starts()[0].back(), "fr-FR");
    EXPECT_EQ(bridge.recorded("START"), (std::vector<std::string>{"fr-FR", "en-US"}));
    EXPECT_EQ(rig.provisioned_targets().size(), 1U);
    // Comparing line counts shows ensure_loaded and the second dictation added no log line.
    EXPECT_EQ(rig.log->lines().size(), lines);
    engine->close();
    EXPECT_TRUE(readers_end());
}

TEST(WhisperEngine, a_child_that_ended_is_loaded_again_from_the_first_target) {
    FakeBridge bridge("cuda=once,cpu=once");
    EngineRig rig({CUDA_TARGET, CPU_TARGET});
    auto engine = rig.make();
    ASSERT_EQ(dictate(*engine), "text:Bonjour le monde");
    // Waits, polling every 5 ms for up to 10 s, until the first child has exited after its
    // dictation.
    ASSERT_TRUE(eventually([&] { return engine->process()->exited(); }));
    // Loading again starts from the first target, so the new child is cuda again rather than the
    // cpu fallback.
    ASSERT_EQ(dictate(*engine), "text:Bonjour le monde");
    EXPECT_EQ(bridge.starts().size(), 2U);
    EXPECT_EQ(rig.provisioned_targets().size(), 2U);
    EXPECT_EQ(engine->provider(), "cuda");
    EXPECT_EQ(engine->device(), "NVIDIA RTX 4070");
    // The ready line is logged once per start, hence two for two starts.
    EXPECT_EQ(rig.log->count("bridge ready engine=whisper provider=cuda device=NVIDIA RTX 4070 language=fr-FR"), 2U);
    engine->close();
    EXPECT_TRUE(bridge.all_ended());
    EXPECT_TRUE(readers_end());
}

TEST(WhisperEngine, falls_back_from_a_failing_target_to_the_next) {
    FakeBridge bridge("cuda=fatal,cpu=ready");
    EngineRig rig({CUDA_TARGET, CPU_TARGET});
    auto engine = rig.make();
    ASSERT_EQ(dictate(*engine), "text:Bonjour le monde");
    EXPECT_EQ(engine->provider(), "cpu");
    EXPECT_EQ(engine->device(), "CPU");
    // count matches by prefix, so this counts every fallback line, and the next check pins that
    // single line to cuda's error.
    EXPECT_EQ(rig.log->count("whisper provider fallback from="), 1U);
    EXPECT_EQ(rig.log->count("whisper provider fallback from=cuda error=Modèle introuvable"), 1U);
    // Only the cpu child reached ready; the failed cuda child logged no ready line.
    EXPECT_EQ(rig.log->count("bridge ready engine=whisper provider="), 1U);
    EXPECT_EQ(rig.log->count("bridge ready engine=whisper provider=cpu device=CPU language=fr-FR"), 1U);
    // The failed child was closed before the next one started.
    const auto pids = bridge.pids();
    ASSERT_EQ(pids.size(), 2U);
    // running treats a zombie as ended, so this holds once the first child was closed, even before
    // it was reaped.
    EXPECT_FALSE(running(pids[0]));
    // Index 3 is the value after "--provider": --model-root, its path, --provider, value.
    EXPECT_EQ(bridge.starts()[0][3], "cuda");
    EXPECT_EQ(bridge.starts()[1][3], "cpu");
    engine->close();
    EXPECT_TRUE(bridge.all_ended());
    EXPECT_TRUE(readers_end());
}

TEST(WhisperEngine, every_target_failing_names_each_failure_in_order) {
    FakeBridge bridge("cuda=silent,cpu=exit");
    EngineRig rig({CUDA_TARGET, CPU_TARGET});
    auto options = fast_options(rig.log);
    // Shortens the ready limit to 500 ms so the silent cuda child fails quickly instead of after
    // the default 10 s.
    options.ready = 500ms;
    auto engine = rig.make(options);
    // The message lists each target's reason in the order tried, joined by "; ".
    EXPECT_EQ(failure_of([&] { engine->start(); }), "RuntimeError: Aucun backend Premium n'a pu démarrer (cuda: " +
                                                        NO_ANSWER + "; cpu: " + BRIDGE_STOPPED_MESSAGE + ").");
    EXPECT_EQ(rig.log->count("whisper provider fallback from="), 2U);
    EXPECT_EQ(engine->process(), nullptr);
    // After every target failed no process remains, while provider and device stay those of the
    // last target tried.
    EXPECT_EQ(engine->provider(), "cpu");
    EXPECT_EQ(engine->device(), "CPU");
    EXPECT_TRUE(bridge.all_ended());
    EXPECT_TRUE(readers_end());
}

TEST(WhisperEngine, failures_before_the_child_starts) {
    using Arrange = std::function<void(FakeBridge&, EngineRig&)>;
    using Expect = std::function<std::string(FakeBridge&, EngineRig&)>;
    // Wraps the per-target reasons in the message the engine raises when every target failed.
    auto attempt = [](std::string text) { return "RuntimeError: Aucun backend Premium n'a pu démarrer (" + text + ")."; };
    struct Case {
        std::string name;
        std::vector<provision::PremiumTarget> targets;
        Arrange arrange;
        Expect failure;
        // The number of provisioning calls the case expects: zero when no target is offered,
        // otherwise one per target tried.
        size_t provisioned;
    };
    const std::vector<Case> cases = {
        {"no target", {}, [](FakeBridge&, EngineRig&) {}, [](FakeBridge&, EngineRig&) { return "RuntimeError: " + NO_TARGET; },
         0},
        {"provisioning fails",
         {CUDA_TARGET, CPU_TARGET},
         [](FakeBridge&, EngineRig& rig) { rig.ensure_failure = "Manifeste Whisper indisponible."; },
         [&](FakeBridge&, EngineRig&) {
             // ensure throws the same text for every target, so both reasons are identical and
             // both targets are still tried.
             return attempt("cuda: Manifeste Whisper indisponible.; cpu: Manifeste Whisper indisponible.");
         },
         2},
        {"a failure without a message is recorded as the provider alone",
         {CUDA_TARGET, CPU_TARGET},
         [](FakeBridge&, EngineRig& rig) { rig.ensure_failure = ""; },
         [&](FakeBridge&, EngineRig&) { return attempt("cuda: ; cpu: "); },
         2},
        {"executable missing",
         {CPU_TARGET},
         [](FakeBridge& bridge, EngineRig&) { std::filesystem::remove(bridge.executable()); },
         [&](FakeBridge& bridge, EngineRig&) { return attempt("cpu: Pont Whisper absent: " + bridge.executable().string()); },
         1},
        {"model missing",
         {CPU_TARGET},
         [](FakeBridge& bridge, EngineRig&) { std::filesystem::remove_all(bridge.model()); },
         [&](FakeBridge& bridge, EngineRig&) { return attempt("cpu: Modèle Whisper absent: " + bridge.model().string() + "."); },
         1},
        {"executable without execute permission",
         {CPU_TARGET},
         [](FakeBridge& bridge, EngineRig&) { ::chmod(bridge.executable().c_str(), 0644); },
         [&](FakeBridge& bridge, EngineRig&) { return attempt("cpu: " + bridge.executable().string() + ": Permission denied"); },
         1},
        {"vocabulary file a symbolic link",
         {CUDA_TARGET, CPU_TARGET},
         [](FakeBridge& bridge, EngineRig& rig) {
             std::filesystem::create_directories(rig.vocabulary().parent_path());
             // The vocabulary path becomes a symbolic link to the model directory, which the
             // engine rejects as invalid before starting any child.
             std::filesystem::create_symlink(bridge.model(), rig.vocabulary());
         },
         [&](FakeBridge&, EngineRig& rig) {
             const std::string invalid = "Fichier privé Parlomo invalide : " + rig.vocabulary().string();
             return attempt("cuda: " + invalid + "; cpu: " + invalid);
         },
         2},
    };
    // Each case gets a fresh bridge and rig, so recorded pids and provisioning calls do not carry
    // over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBridge bridge("ready");
        EngineRig rig(c.targets);
        // arrange runs before make, so the engine sees the removed or changed files and
        // ensure_failure from its first start.
        c.arrange(bridge, rig);
        auto engine = rig.make();
        EXPECT_EQ(failure_of([&] { engine->start(); }), c.failure(bridge, rig));
        EXPECT_EQ(rig.provisioned_targets().size(), c.provisioned);
        // In no case may a child run: the fake bridge recorded no pid.
        EXPECT_TRUE(bridge.pids().empty());
        EXPECT_EQ(engine->process(), nullptr);
    }
}

// A bridge starts with the signal dispositions and mask of a fresh program, whatever the
// service ignores or blocks itself.
TEST(WhisperEngine, the_bridge_starts_with_default_signals_and_an_empty_mask) {
    // The script reads its own ignored and blocked signal masks from /proc, sends them as a fatal
    // line so they come back as the start's failure reason, then waits on a read.
    auto bridge = FakeBridge::with_script(
        "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
        "blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\n"
        "printf 'SORELL FATAL %s\\n' \"$(printf 'ign=%s blk=%s' \"$ign\" \"$blk\" | base64 -w0)\"\n"
        "read line\n");
    // The test ignores SIGPIPE and blocks SIGUSR1 in its own thread, so a child that inherited
    // either would report non-zero masks.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    EngineRig rig;
    auto engine = rig.make();
    // The mask and SIGPIPE disposition are restored straight after start, before any assertion can
    // leave the test early.
    const std::string failure = failure_of([&] { engine->start(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    // Signals 32 and 33 belong to the C library's threads: posix_spawn leaves them ignored in a
    // child whose parent handles them, and the child's C library installs its own handlers.
    std::string seen = failure;
    // Replaces exactly the 20 characters "ign=" plus 16 hex digits, and only when that pattern is
    // present.
    if (const size_t at = seen.find("ign=0000000180000000"); at != std::string::npos) {
        seen.replace(at, 20, "ign=0000000000000000");
    }
    EXPECT_EQ(seen,
              "RuntimeError: Aucun backend Premium n'a pu démarrer (cpu: ign=0000000000000000 blk=0000000000000000).");
    EXPECT_TRUE(readers_end());
}

// Without a seam the engine asks this build's provisioning for its targets: a provider choice
// that allows none ends the start before any query tool, download or child.
TEST(WhisperEngine, without_a_seam_the_targets_come_from_provisioning) {
    FakeBridge bridge("ready");
    // A provider choice for which this build's provisioning offers no target.
    ScopedEnv provider("PARLOMO_WHISPER_PROVIDER", "rocm");
    // Points the query tool at a path that does not exist, so no real tool can run.
    ScopedEnv query_tool("PARLOMO_NVIDIA_SMI", (bridge.root() / "no-such-tool").string());
    TempDir profile{"parlomo-whisper-profile"};
    WhisperPlaces places;
    places.data_root = profile.path() / "data";
    auto log = std::make_shared<LogLines>();
    // A default WhisperProvisioning is the engine without a seam; places sets only data_root.
    WhisperBridge engine(fast_options(log), WhisperProvisioning{}, places);
    EXPECT_EQ(failure_of([&] { engine.start(); }), "RuntimeError: " + NO_TARGET);
    EXPECT_TRUE(bridge.pids().empty());
    // The data root was never created, so the start ended before provisioning wrote anything.
    EXPECT_FALSE(std::filesystem::exists(profile.path() / "data"));
}
