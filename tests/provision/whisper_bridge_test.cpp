// The line protocol and the child's life, seen from the engine: reply lines, payloads, path
// rules, and whole dictations against the fake bridge, one scenario per row, each ending with
// close() and no process of the bridge left.
#include <gtest/gtest.h>

#include <future>

#include "core/base64.h"
#include "core/errors.h"
#include "core/paths.h"
#include "whisper_test_support.h"

using namespace parlomo;
using namespace parlomo::testing;
using namespace std::chrono_literals;

namespace {

const std::string NOT_READING = "Le bridge Whisper ne lit plus ses commandes.";
const std::string UNREADABLE = "bridge: ligne de protocole illisible ignoree";

std::string b64(const std::string& text) { return base64_encode(text); }

}  // namespace

TEST(BridgeReplies, each_line_yields_the_message_of_its_first_matching_rule) {
    struct Case {
        std::string line;
        std::optional<BridgeMessage> message;
        bool logged_unreadable = false;
    };
    const std::vector<Case> cases = {
        {"SORELL READY large-v3 cuda", BridgeMessage{"READY", "large-v3 cuda"}},
        {"SORELL READY ", BridgeMessage{"READY", ""}},
        {"SORELL READY ###", BridgeMessage{"READY", "###"}},  // not decoded
        {"SORELL STARTED", BridgeMessage{"STARTED", ""}},
        {"SORELL END", BridgeMessage{"END", ""}},
        {"SORELL TEXT " + b64("Très bien"), BridgeMessage{"TEXT", "Très bien"}},
        {"SORELL TEXT ", BridgeMessage{"TEXT", ""}},
        {"SORELL ERROR " + b64("Erreur GPU"), BridgeMessage{"ERROR", "Erreur GPU"}},
        {"SORELL FATAL " + b64("Modèle illisible"), BridgeMessage{"FATAL", "Modèle illisible"}},
        // Lenient Base64: a blank inside is skipped, what follows complete padding is ignored.
        {"SORELL TEXT Qm9u am91cg==", BridgeMessage{"TEXT", "Bonjour"}},
        {"SORELL TEXT Qm9uam91cg==trailing", BridgeMessage{"TEXT", "Bonjour"}},
        {"SORELL TEXT Qm9uam91cg", std::nullopt, true},   // padding missing
        {"SORELL TEXT Qm9uam91c", std::nullopt, true},    // one character too many
        {"SORELL ERROR " + b64("\xff\xfe"), std::nullopt, true},  // not UTF-8
        {"SORELL FATAL café", std::nullopt, true},        // not ASCII
        {"SORELL END ", std::nullopt},
        {"SORELL READY", std::nullopt},
        {"SORELL STARTED\t", std::nullopt},
        {"sorell end", std::nullopt},
        {"", std::nullopt},
        {"  SORELL END", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        auto message = NativeBridge::_parse_reply(c.line, [&](const std::string& line) { log.push_back(line); });
        ASSERT_EQ(message.has_value(), c.message.has_value()) << c.line;
        if (message) {
            EXPECT_EQ(message->kind, c.message->kind) << c.line;
            EXPECT_EQ(message->payload, c.message->payload) << c.line;
        }
        EXPECT_EQ(log, c.logged_unreadable ? std::vector<std::string>{UNREADABLE} : std::vector<std::string>{})
            << c.line;
    }
}

TEST(BridgePaths, environment_names_the_executable_and_the_model) {
    TempDir dir;
    std::filesystem::create_directories(dir / "runtime");
    const std::filesystem::path data = "/data/root";
    struct Case {
        std::optional<std::string> runtime;
        std::filesystem::path expected;
    };
    const std::vector<Case> runtime_cases = {
        {std::nullopt, data / "runtime/whisper-ctranslate2/sorell-whisper-bridge"},
        {" \t ", data / "runtime/whisper-ctranslate2/sorell-whisper-bridge"},
        {"  " + (dir / "runtime").string() + " ", dir / "runtime" / "sorell-whisper-bridge"},
        {(dir / "absent" / "bridge").string(), dir / "absent" / "bridge"},
        {"~/bin/bridge", HOME / "bin" / "bridge"},
    };
    for (const auto& c : runtime_cases) {
        std::optional<ScopedEnv> env;
        if (c.runtime) env.emplace("PARLOMO_WHISPER_RUNTIME", *c.runtime);
        else ::unsetenv("PARLOMO_WHISPER_RUNTIME");
        EXPECT_EQ(whisper_bridge_path(data), c.expected) << c.runtime.value_or("<unset>");
    }
    ::unsetenv("PARLOMO_WHISPER_RUNTIME");
    EXPECT_EQ(whisper_bridge_path(), DATA_ROOT / "runtime/whisper-ctranslate2/sorell-whisper-bridge");

    ::unsetenv("PARLOMO_WHISPER_MODEL");
    EXPECT_EQ(whisper_model_root(data), data / "models/whisper-ctranslate2");
    EXPECT_EQ(whisper_model_root(), DATA_ROOT / "models/whisper-ctranslate2");
    {
        ScopedEnv env("PARLOMO_WHISPER_MODEL", " ~/modeles/turbo ");
        EXPECT_EQ(whisper_model_root(data), HOME / "modeles/turbo");
    }
    {
        ScopedEnv env("PARLOMO_WHISPER_MODEL", "   ");
        EXPECT_EQ(whisper_model_root(data), data / "models/whisper-ctranslate2");
    }
}

// ---------------------------------------------------------------------------------------------
// Whole dictations against the fake bridge.

struct Scenario {
    std::string name;
    std::string behaviour;  // fake_bridge.py's scenario
    std::vector<provision::PremiumTarget> targets;
    // The outcome of each dictation in turn: "text:..." or "error:...".
    std::vector<std::string> outcomes;
    // Log lines expected (by prefix), and how many.
    std::vector<std::pair<std::string, size_t>> logged = {};
    int blocks = 3;  // audio blocks of 100 ms per dictation
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class BridgeScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(BridgeScenario, final_text_and_no_process_left_after_close) {
    const Scenario& s = GetParam();
    FakeBridge bridge(s.behaviour);
    EngineRig rig(s.targets);
    auto engine = rig.make();
    for (size_t i = 0; i < s.outcomes.size(); ++i) {
        EXPECT_EQ(dictate(*engine, s.blocks), s.outcomes[i]) << "dictation " << i + 1;
    }
    engine->close();
    EXPECT_EQ(engine->process(), nullptr);
    EXPECT_FALSE(bridge.pids().empty());
    EXPECT_TRUE(bridge.all_ended()) << "a process of the bridge is still running";
    EXPECT_TRUE(readers_end());
    for (const auto& [prefix, count] : s.logged) EXPECT_EQ(rig.log->count(prefix), count) << prefix;
}

const std::string LOAD_FAILED = "error:Aucun backend Premium n'a pu démarrer (";

INSTANTIATE_TEST_SUITE_P(
    FakeBridge, BridgeScenario,
    ::testing::Values(
        Scenario{"ready", "ready", {CPU_TARGET}, {"text:Bonjour le monde", "text:Bonjour le monde"},
                 {{"bridge ready engine=whisper provider=cpu device=CPU language=fr-FR", 1}}},
        Scenario{"fatal", "fatal", {CPU_TARGET}, {LOAD_FAILED + "cpu: Modèle introuvable)."},
                 {{"whisper provider fallback from=cpu error=Modèle introuvable", 1}}},
        Scenario{"error_while_loading", "error", {CPU_TARGET}, {LOAD_FAILED + "cpu: Pilote absent)."}},
        Scenario{"exit_before_ready", "exit", {CPU_TARGET}, {LOAD_FAILED + "cpu: " + BRIDGE_STOPPED_MESSAGE + ")."}},
        Scenario{"every_marker", "markers", {CPU_TARGET}, {"text:Bonjour tout le monde merci"}},
        Scenario{"white_space_only", "blank", {CPU_TARGET}, {"text:"}},
        Scenario{"error_between_dictations", "between", {CPU_TARGET},
                 {"text:Bonjour le monde", "error:Erreur entre deux dictées", "text:Bonjour le monde"}},
        Scenario{"exit_without_end", "no_end", {CPU_TARGET}, {"error:" + std::string(BRIDGE_STOPPED_MESSAGE)}},
        Scenario{"error_after_pieces", "stop_error", {CPU_TARGET}, {"error:Décodage interrompu"}},
        // A line beyond the length limit is dropped, not kept whole in memory.
        Scenario{"line_too_long", "huge", {CPU_TARGET}, {"text:Bonjour le monde"}, {{UNREADABLE, 1}}},
        Scenario{"ignores_quit", "deaf_quit", {CPU_TARGET}, {"text:Bonjour le monde"}},
        Scenario{"traps_term_and_keeps_a_helper", "trap_term", {CPU_TARGET}, {"text:Bonjour le monde"}},
        // A bridge that quits cleanly but leaves a helper behind in its group.
        Scenario{"quits_leaving_a_helper", "helper", {CPU_TARGET}, {"text:Bonjour le monde"}},
        // The failed child's helper writes an ERROR and a READY while the next target loads:
        // they must neither fail nor satisfy that attempt.
        Scenario{"late_message_of_a_failed_attempt", "cuda=late,cpu=slow", {CUDA_TARGET, CPU_TARGET},
                 {"text:Bonjour le monde"},
                 {{"whisper provider fallback from=cuda error=Modèle introuvable", 1},
                  {"bridge ready engine=whisper provider=cpu device=CPU", 1}}},
        // More audio than the pipe holds: the write fails at its deadline instead of hanging.
        Scenario{"never_reads_its_input", "deaf", {CPU_TARGET}, {"error:" + NOT_READING}, {}, 40},
        Scenario{"unreadable_and_unknown_lines", "bad_lines", {CPU_TARGET}, {"text:Bonjour le monde"},
                 {{UNREADABLE, 3}}},
        Scenario{"crlf_line_ends", "crlf", {CPU_TARGET}, {"text:Bonjour le monde", "text:Bonjour le monde"}},
        Scenario{"lone_cr_line_ends", "cr", {CPU_TARGET}, {"text:Bonjour le monde"}},
        // Standard error goes to the log line by line, trailing white space removed and
        // control characters blanked, an empty line included.
        Scenario{"standard_error_to_the_log", "stderr", {CPU_TARGET}, {"text:Bonjour le monde"},
                 {{"bridge: chargement du modèle [31m", 1}, {"bridge: ", 2}}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

TEST(BridgeLifecycle, audio_and_language_reach_the_child_line_by_line) {
    FakeBridge bridge("ready");
    EngineRig rig;
    auto engine = rig.make();
    EXPECT_EQ(dictate(*engine, 4, "de-CH"), "text:Bonjour le monde");
    engine->start("fr-FR");
    engine->send_audio("");
    engine->send_audio(std::string(10, '\0'));
    EXPECT_EQ(engine->stop(), "Bonjour le monde");
    engine->close();
    EXPECT_EQ(bridge.recorded("START"), (std::vector<std::string>{"de-CH", "fr-FR"}));
    EXPECT_EQ(bridge.recorded("AUDIO"), (std::vector<std::string>{"3200", "6400", "9600", "12800", "0", "10"}));
    EXPECT_EQ(bridge.recorded("STOP"), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(readers_end());
}

TEST(BridgeLifecycle, commands_without_a_child_and_a_language_with_a_line_break) {
    FakeBridge bridge("ready");
    EngineRig rig;
    auto engine = rig.make();
    EXPECT_THROW(engine->send_audio("ab"), RuntimeError);
    try {
        engine->stop();
        FAIL() << "stop without a child";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Bridge Whisper indisponible.");
    }
    engine->close();  // nothing to close, twice
    engine->close();
    // The language travels inside one command line: it may not start another.
    EXPECT_THROW(engine->start("fr-FR\nQUIT"), ValueError);
    EXPECT_EQ(dictate(*engine), "text:Bonjour le monde");
    engine->close();
    EXPECT_TRUE(bridge.all_ended());
    EXPECT_TRUE(readers_end());
}

TEST(BridgeLifecycle, close_on_a_child_that_already_exited_and_a_base_without_loading) {
    FakeBridge bridge("no_end");
    EngineRig rig;
    auto engine = rig.make();
    EXPECT_EQ(dictate(*engine), "error:" + std::string(BRIDGE_STOPPED_MESSAGE));
    ASSERT_NE(engine->process(), nullptr);
    const auto started = std::chrono::steady_clock::now();
    engine->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(engine->process(), nullptr);
    EXPECT_TRUE(bridge.all_ended());
    EXPECT_TRUE(readers_end());

    NativeBridge base;
    EXPECT_THROW(base.start(), NotImplementedError);
    EXPECT_EQ(base.device(), "CPU");
    EXPECT_EQ(base.provider(), "cpu");
}

// A child that floods its standard error and its replies reaches the log at a bounded rate
// for the two together; what was left out is counted in lines of their own.
TEST(BridgeLifecycle, a_flooding_child_is_logged_at_a_bounded_rate_with_the_count_left_out) {
    constexpr size_t FLOOD = 22000;  // 20000 lines of standard error, 2000 unreadable replies
    FakeBridge bridge("flood");
    EngineRig rig;
    const auto started = std::chrono::steady_clock::now();
    auto engine = rig.make();
    EXPECT_EQ(dictate(*engine), "text:Bonjour le monde");
    engine->close();
    ASSERT_TRUE(readers_end());
    const std::string report = std::string(BRIDGE_OUTPUT_SOURCE) + ": ";
    size_t logged = 0;
    size_t left_out = 0;
    for (const auto& line : rig.log->lines()) {
        if (line == "bridge: bruit" || line == UNREADABLE) ++logged;
        if (line.starts_with(report)) left_out += std::stoul(line.substr(report.size()));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(logged + left_out, FLOOD);
    EXPECT_LE(logged, 200u * (static_cast<size_t>(seconds.count()) + 1));
    EXPECT_GT(left_out, 0u);
}

// The service's main thread may close the engine while the dictation thread waits in stop()
// or is held by a child that reads nothing: both return within the close's bounded steps.
TEST(BridgeLifecycle, close_from_another_thread_ends_a_pending_stop_or_write) {
    for (const std::string behaviour : {"mute", "deaf"}) {
        SCOPED_TRACE(behaviour);
        FakeBridge bridge(behaviour);
        EngineRig rig;
        auto options = fast_options(rig.log);
        options.write = 60s;  // only close() can end a write to the deaf child
        auto engine = std::shared_ptr<WhisperBridge>(rig.make(options));
        engine->start("fr-FR");
        auto dictation = std::async(std::launch::async, [engine] {
            try {
                const std::string block(3200, '\0');
                for (int i = 0; i < 1000; ++i) engine->send_audio(block);
                return "text:" + engine->stop();
            } catch (const std::exception& error) {
                return std::string("error:") + error.what();
            }
        });
        std::this_thread::sleep_for(300ms);
        const auto closing = std::chrono::steady_clock::now();
        engine->close();
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
        ASSERT_EQ(dictation.wait_for(5s), std::future_status::ready);
        const std::string outcome = dictation.get();
        EXPECT_TRUE(outcome == "error:" + std::string(BRIDGE_STOPPED_MESSAGE) ||
                    outcome.starts_with("error:Bridge Whisper") ||
                    outcome.starts_with("error:Bridge Whisper indisponible"))
            << outcome;
        EXPECT_TRUE(bridge.all_ended());
        engine.reset();
        EXPECT_TRUE(readers_end());
    }
}
