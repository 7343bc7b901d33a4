// One dictation from the recorder to the inserted text and the history entry, with real
// child processes: a generator of voice and silence as the recorder, stand-in typing tools
// on PATH, a real history database and real retained WAV files; only the engine is scripted.
#include <gtest/gtest.h>

#include <regex>

#include "service/desktop_programs.h"
#include "service/recorder.h"
#include "service_harness.h"
#include "support/no_child_process_left.h"
#include "support/stand_in_programs.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;

// Both the interpreter and the script path are wrapped in single quotes, so a space in either path
// does not split it into two words when the command line is split.
const std::string GENERATOR_COMMAND = std::string("'") + PARLOMO_PYTHON + "' '" + PARLOMO_TEST_SOURCE_DIR +
                              "/fixtures/pcm_generator.py'";

// Gives an empty list for a directory that does not exist, so the checks that nothing was kept
// pass whether or not history-audio was ever created; the order of names is whatever the directory
// listing gives.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// A service whose recorder is the generator and whose desktop is a directory of stand-ins.
struct Desktop {
    // Must be built before h.start(), since it writes the harness options that the service reads
    // when it starts. Passing extra_environment replaces the default, so a caller that still wants
    // a Wayland session must repeat XDG_SESSION_TYPE, as the streaming test does.
    explicit Desktop(ServiceHarness& h, const std::string& generator_arguments,
                     std::vector<std::string> extra_environment = {"XDG_SESSION_TYPE=wayland"})
        : programs(h.dir / "desktop") {
        programs.add("wtype");
        // The PATH entry makes the recorded wtype the one found, and the audio command appends the
        // per-test generator arguments to GENERATOR_COMMAND.
        env = {programs.path_entry(), "PARLOMO_AUDIO_COMMAND=" + GENERATOR_COMMAND + " " + generator_arguments};
        env.insert(env.end(), extra_environment.begin(), extra_environment.end());
        h.options.desktop_environment = env;
        // The lambda captures its own copy of env, so each recorder the service starts gets this
        // environment through service::start_recorder with the session's settings.
        h.options.audio_source = [env = env](const Settings& session) { return service::start_recorder(session, env); };
    }
    StandInPrograms programs;
    std::vector<std::string> env;
};

// Waits until the service no longer reports recording, whether the dictation ended ready or in
// error, and returns that status; the 30 s bound leaves room for real child processes.
Json wait_idle(ServiceHarness& h) {
    return h.wait_status([](const Json& s) { return s["recording"] == false; }, 30s);
}

// Only one toggle is sent: with silence_timeout_ms at 1000, the silence after three loud blocks
// ends the dictation without a second toggle.
TEST(DictationRecording, voice_then_silence_ends_by_itself_inserts_the_text_and_keeps_a_private_wav) {
    ServiceHarness h;
    h.write_settings(R"({"keep_audio": true, "silence_timeout_ms": 1000, "dictation_language": "de-DE"})");
    h.engines->set_script([](FakeEngine& e) { e.set_final_text("Grüß Gott, -n Welt"); });
    Desktop desktop(h, "--loud 3");
    h.start();

    EXPECT_EQ(h.request("toggle")["status"], "starting");
    Json status = wait_idle(h);
    EXPECT_EQ(status["status"], "ready");
    EXPECT_EQ(status["status_detail"], "");

    // Voice ends at 300 ms; the block that reaches 1300 ms is the last one sent.
    auto engine = h.engines->latest();
    // Thirteen blocks of 3200 bytes reach the engine, the three loud ones plus the silent ones
    // that run until the 1000 ms timeout is reached.
    EXPECT_EQ(engine->audio_bytes(), 13u * 3200u);
    EXPECT_EQ(engine->count("stop"), 1u);
    // The "--" comes before the text, so a text holding "-n" is passed to wtype as a single
    // argument and not read as an option.
    EXPECT_EQ(desktop.programs.calls("wtype"), (std::vector<std::vector<std::string>>{{"--", "Grüß Gott, -n Welt"}}));
    // chars counts characters, not UTF-8 bytes: "Grüß Gott, -n Welt" is 18 characters, while ü and
    // ß make it 20 bytes.
    EXPECT_EQ(h.log->count_starting("dictation complete chars=18 insertion=wtype"), 1u);

    auto rows = h.daemon->history().recent();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "Grüß Gott, -n Welt");
    EXPECT_EQ(rows[0].language, "de-DE");
    EXPECT_GT(rows[0].duration_ms, 0);
    const fs::path audio_dir = h.options.data_root / "history-audio";
    // The retained WAV lives directly under the data root's history-audio directory, and its name
    // is a timestamp plus 16 hex digits.
    ASSERT_EQ(fs::path(rows[0].audio_path).parent_path(), audio_dir);
    EXPECT_TRUE(std::regex_match(fs::path(rows[0].audio_path).filename().string(),
                                 std::regex(R"(\d{8}-\d{6}-[0-9a-f]{16}\.wav)")));
    // Exactly one file is kept, and it is the one the history row points to.
    EXPECT_EQ(files_in(audio_dir), std::vector<std::string>{fs::path(rows[0].audio_path).filename().string()});
    // The directory is owner-only (0700) and the file owner read-write only (0600).
    EXPECT_EQ(mode_of(audio_dir), 0700u);
    EXPECT_EQ(mode_of(rows[0].audio_path), 0600u);
    const std::string wav = read_file(rows[0].audio_path);
    // The WAV body is the same 13 × 3200 bytes the engine received, after a 44-byte header.
    ASSERT_EQ(wav.size(), 44u + 13u * 3200u);
    // Bytes 40 to 43 of the 44-byte header are its little-endian data-size field.
    EXPECT_EQ(wav.substr(40, 4), std::string("\x80\xa2\x00\x00", 4));
    EXPECT_TRUE(no_child_process_left());
}

// SORELL_TEXT_COMMAND points at type-text, so pieces arriving during the dictation are typed
// through it and the final text is not inserted again with wtype.
TEST(DictationRecording, typing_while_speaking_goes_to_the_configured_command_and_stops_with_the_dictation) {
    ServiceHarness h;
    h.engines->set_script([](FakeEngine& e) { e.set_final_text("Bonjour tout le monde"); });
    StandInPrograms typing(h.dir / "typing");
    typing.add("type-text");
    Desktop desktop(h, "--pace-ms 5",
                    {"XDG_SESSION_TYPE=wayland", "SORELL_TEXT_COMMAND=" + (typing.bin() / "type-text").string()});
    h.start();

    h.request("toggle");
    h.wait_status_code("dictating");
    auto engine = h.engines->latest();
    // The test keeps the engine's text callback so it can deliver pieces by hand, both during the
    // dictation and after it.
    TextCallback on_text = engine->on_text();
    ASSERT_TRUE(on_text);
    on_text("Bonjour ");
    on_text(" \n");  // white space alone is not typed

    h.request("toggle");
    EXPECT_EQ(wait_idle(h)["status"], "ready");
    // insertion=stream records that the text went out piece by piece; chars=21 is the length of
    // the final "Bonjour tout le monde".
    EXPECT_EQ(h.log->count_starting("dictation complete chars=21 insertion=stream"), 1u);

    // The engine's reader may still deliver a piece after stop returned: it types nothing.
    on_text("tard");
    // The engine may hand out no callback any more, hence the check before calling it.
    if (auto late = engine->on_text()) late("encore");
    // Only the first piece reached the command, verbatim with its trailing space; the blank piece
    // and both late pieces typed nothing.
    EXPECT_EQ(typing.calls("type-text"), (std::vector<std::vector<std::string>>{{"Bonjour "}}));
    EXPECT_TRUE(desktop.programs.calls("wtype").empty());
    // The history still stores the engine's final text, not the streamed pieces.
    EXPECT_EQ(h.daemon->history().recent().at(0).text, "Bonjour tout le monde");
    EXPECT_TRUE(no_child_process_left());
}

// stop throws with a blank message, so the reported detail falls back to the error's type name,
// RuntimeError.
TEST(DictationRecording, a_failure_keeps_nothing_and_leaves_a_fresh_engine) {
    ServiceHarness h;
    h.write_settings(R"({"keep_audio": true})");
    h.engines->set_script([](FakeEngine& e) {
        e.set_final_text("perdu");
        e.fail("stop", [] { throw RuntimeError(" \t"); });
    });
    Desktop desktop(h, "--loud 3 --pace-ms 5");
    h.start();

    h.request("toggle");
    h.wait_status_code("dictating");
    h.request("toggle");
    Json status = wait_idle(h);
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["status_detail"], "RuntimeError");
    EXPECT_EQ(h.log->count_starting("dictation failed: RuntimeError"), 1u);
    EXPECT_EQ(h.log->count_starting("dictation complete"), 0u);
    // The engine that failed is closed once, and a second one replaces it as the service's bridge.
    EXPECT_EQ(h.engines->made().front()->count("close"), 1u);
    EXPECT_EQ(h.engines->size(), 2u);
    EXPECT_EQ(h.daemon->bridge(), h.engines->latest());
    EXPECT_TRUE(desktop.programs.calls("wtype").empty());
    EXPECT_EQ(h.daemon->history().count(), 0);
    // keep_audio is on, yet a failed dictation leaves no WAV and no history row.
    EXPECT_TRUE(files_in(h.options.data_root / "history-audio").empty());
    EXPECT_TRUE(no_child_process_left());
}

// The generator sends 2 loud and 3 silent blocks, then exits, so the engine gets 5 × 3200 bytes
// and stop is never called.
TEST(DictationRecording, a_recorder_that_exits_fails_the_dictation_without_a_final_text) {
    ServiceHarness h;
    h.write_settings(R"({"keep_audio": true})");
    h.engines->set_script([](FakeEngine& e) { e.set_final_text("jamais"); });
    Desktop desktop(h, "--loud 2 --silence 3 --then exit");
    h.start();

    h.request("toggle");
    Json status = wait_idle(h);
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["status_detail"], "La capture du microphone s'est arrêtée.");
    EXPECT_EQ(h.engines->made().front()->audio_bytes(), 5u * 3200u);
    EXPECT_EQ(h.engines->made().front()->count("stop"), 0u);
    EXPECT_TRUE(desktop.programs.calls("wtype").empty());
    EXPECT_EQ(h.daemon->history().count(), 0);
    EXPECT_TRUE(files_in(h.options.data_root / "history-audio").empty());
    EXPECT_TRUE(no_child_process_left());
}

TEST(DictationRecording, a_blank_final_text_is_not_inserted_nor_stored) {
    ServiceHarness h;
    h.write_settings(R"({"keep_audio": true, "silence_timeout_ms": 500})");
    h.engines->set_script([](FakeEngine& e) { e.set_final_text(" \n "); });
    Desktop desktop(h, "--loud 2");
    h.start();

    h.request("toggle");
    EXPECT_EQ(wait_idle(h)["status"], "ready");
    // chars=3 counts the raw " \n " before it is judged blank; "aucun texte" shows nothing was
    // inserted.
    EXPECT_EQ(h.log->count_starting("dictation complete chars=3 insertion=aucun texte"), 1u);
    EXPECT_TRUE(desktop.programs.calls("wtype").empty());
    EXPECT_EQ(h.daemon->history().count(), 0);
    EXPECT_TRUE(files_in(h.options.data_root / "history-audio").empty());
}

TEST(DictationRecording, audio_retention_that_cannot_start_leaves_the_dictation_going) {
    ServiceHarness h;
    h.write_settings(R"({"keep_audio": true, "silence_timeout_ms": 500})");
    h.engines->set_script([](FakeEngine& e) { e.set_final_text("sans audio"); });
    Desktop desktop(h, "--loud 2");
    fs::create_directories(h.options.data_root);
    fs::create_directory(h.dir / "elsewhere");
    // history-audio is a symlink to another directory, which the service refuses as its private
    // directory.
    fs::create_directory_symlink(h.dir / "elsewhere", h.options.data_root / "history-audio");
    h.start();

    h.request("toggle");
    EXPECT_EQ(wait_idle(h)["status"], "ready");
    EXPECT_EQ(h.log->count_starting("audio retention unavailable: Répertoire privé Parlomo invalide : " +
                                    (h.options.data_root / "history-audio").string()),
              1u);
    auto rows = h.daemon->history().recent();
    ASSERT_EQ(rows.size(), 1u);
    // The dictation still completes and its row is stored with an empty audio_path, and nothing is
    // written through the symlink.
    EXPECT_EQ(rows[0].audio_path, "");
    EXPECT_TRUE(files_in(h.dir / "elsewhere").empty());
}

TEST(DictationRecording, a_history_that_cannot_store_removes_the_kept_wav_and_fails) {
    ServiceHarness h;
    h.write_settings(R"({"keep_audio": true, "silence_timeout_ms": 500})");
    h.engines->set_script([](FakeEngine& e) { e.set_final_text("inséré quand même"); });
    Desktop desktop(h, "--loud 2");
    // A directory where the database file should be: every open fails.
    fs::create_directories(h.options.history_file);
    h.start();

    h.request("toggle");
    Json status = wait_idle(h);
    EXPECT_EQ(status["status"], "error");
    EXPECT_NE(status["status_detail"], "");
    // Insertion happens before storing, so wtype ran once even though the dictation then ends in
    // error and its WAV is removed.
    EXPECT_EQ(desktop.programs.calls("wtype").size(), 1u);  // the text stays inserted
    EXPECT_TRUE(files_in(h.options.data_root / "history-audio").empty());
    EXPECT_EQ(h.log->count_starting("dictation failed: "), 1u);
}

TEST(DictationRecording, many_dictations_leave_no_recorder_or_typing_process_behind) {
    ServiceHarness h;
    // History is disabled, so only recorder and typing processes are at stake across the twelve
    // dictations.
    h.write_settings(R"({"silence_timeout_ms": 500, "history_enabled": false})");
    h.engines->set_script([](FakeEngine& e) { e.set_final_text("encore"); });
    Desktop desktop(h, "--loud 2");
    h.start();

    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(h.request("toggle")["status"], "starting");
        // The index is streamed with a failure so it is clear which dictation did not end ready.
        EXPECT_EQ(wait_idle(h)["status"], "ready") << i;
    }
    EXPECT_EQ(h.log->count_starting("dictation complete chars=6 insertion=wtype"), 12u);
    EXPECT_EQ(desktop.programs.calls("wtype").size(), 12u);
    EXPECT_TRUE(no_child_process_left());
}

}  // namespace
}  // namespace parlomo::testing
