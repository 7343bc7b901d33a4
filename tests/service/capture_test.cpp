// The capture thread against real recorder processes: a generator that writes voice then
// silence, a recorder that stops, stalls, or ignores the termination request.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/process.h"
#include "service/capture.h"
#include "service/recorder.h"
#include "service/voice_detection.h"
#include "support/no_child_process_left.h"
#include "support/temp_dir.h"

namespace parlomo::service {
namespace {

using namespace std::chrono_literals;
using testing::no_child_process_left;

// The fixture script is run through the PARLOMO_PYTHON interpreter; both locations come from the
// build as macros.
const std::string GENERATOR = PARLOMO_TEST_SOURCE_DIR "/fixtures/pcm_generator.py";

// Puts the interpreter and script before the given arguments, in order: generator({"--loud", "3"})
// gives {PARLOMO_PYTHON, GENERATOR, "--loud", "3"}.
std::vector<std::string> generator(std::vector<std::string> arguments) {
    std::vector<std::string> command{PARLOMO_PYTHON, GENERATOR};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// What drain collected: audio blocks in arrival order, the messages of error items, and whether
// the end marker arrived.
struct Captured {
    std::vector<std::string> blocks;
    std::vector<std::string> errors;
    bool ended = false;
};

// Takes every item up to the end marker; the end marker must be the last item.
Captured drain(CaptureQueue& queue) {
    Captured out;
    for (;;) {
        CaptureItem item = queue.take();
        if (item.kind == CaptureItem::Kind::End) {
            out.ended = true;
            return out;
        }
        // Any item that is neither End nor Audio is handled as an error item carrying an
        // exception.
        if (item.kind == CaptureItem::Kind::Audio) {
            EXPECT_TRUE(out.errors.empty()) << "audio after an error";
            out.blocks.push_back(std::move(item.audio));
        } else {
            try {
                // Rethrowing is the way to reach the message held in the exception_ptr.
                std::rethrow_exception(item.error);
            } catch (const std::exception& error) {
                out.errors.push_back(error.what());
            }
        }
    }
}

TEST(CaptureThread, voice_then_silence_ends_the_recording_after_the_time_out) {
    Recorder recorder(generator({"--loud", "3"}), process::current_environment());
    CaptureQueue queue;
    Event stop;
    // The last argument is the silence time-out in milliseconds; drain runs on this thread and
    // returns at the end marker, so the join after it does not wait on a thread that is still
    // queueing.
    std::thread capture([&] { capture_audio(recorder, queue, stop, 1000); });
    Captured got = drain(queue);
    capture.join();

    // Voice ends at 300 ms; the block that reaches 1300 ms is the last, and it is sent.
    ASSERT_EQ(got.blocks.size(), 13u);
    for (const auto& block : got.blocks) EXPECT_EQ(block.size(), CAPTURE_BLOCK_BYTES);
    // With "--loud 3", blocks 0 to 2 carry voice and block 3 is the first silent one.
    EXPECT_GT(pcm_rms(got.blocks[2]), 7000.0);
    EXPECT_EQ(pcm_rms(got.blocks[3]), 0.0);
    EXPECT_TRUE(got.errors.empty());
    // The capture sets stop itself when the silence time-out ends the recording.
    EXPECT_TRUE(stop.is_set());

    recorder.finish();  // the generator obeys SIGTERM
    EXPECT_TRUE(no_child_process_left());
}

TEST(CaptureThread, a_second_toggle_ends_a_recording_that_never_heard_voice) {
    Recorder recorder(generator({"--pace-ms", "5"}), process::current_environment());
    CaptureQueue queue;
    Event stop;
    std::thread capture([&] { capture_audio(recorder, queue, stop, 500); });
    // Well past the time-out in audio time (more than ten blocks, however slowly the
    // generator starts on a busy machine), without voice nothing ends by itself.
    for (auto until = std::chrono::steady_clock::now() + 20s; queue.size() <= 10 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(stop.is_set());
    // Setting stop from outside is what a second toggle does; capture then queues the end marker.
    stop.set();
    Captured got = drain(queue);
    capture.join();
    // Every block queued before the stop is still delivered.
    EXPECT_GT(got.blocks.size(), 10u);
    EXPECT_TRUE(got.errors.empty());
    recorder.finish();
    EXPECT_TRUE(no_child_process_left());
}

TEST(CaptureThread, the_end_of_the_recorder_output_is_an_error_after_the_blocks_read) {
    // A short last block comes through as read, odd byte included.
    auto head = process::which("head");
    ASSERT_TRUE(head);
    // 6401 bytes is 3200 + 3200 + 1, so two full blocks and a one-byte block before head exits.
    Recorder recorder({*head, "-c", "6401", "/dev/zero"}, process::current_environment());
    CaptureQueue queue;
    Event stop;
    std::thread capture([&] { capture_audio(recorder, queue, stop, 3000); });
    Captured got = drain(queue);
    capture.join();
    ASSERT_EQ(got.blocks.size(), 3u);
    EXPECT_EQ(got.blocks[2].size(), 1u);
    // The end of the recorder output comes as exactly one error, after all blocks read.
    EXPECT_EQ(got.errors, std::vector<std::string>{"La capture du microphone s'est arrêtée."});
    recorder.finish();
    EXPECT_TRUE(no_child_process_left());
}

TEST(CaptureThread, a_recorder_that_stops_writing_without_exiting_fails_the_capture) {
    // One loud block, then the generator stays alive but writes nothing.
    Recorder recorder(generator({"--loud", "1", "--silence", "0", "--then", "hang"}), process::current_environment(),
                      {3000ms, 1500ms});
    CaptureQueue queue;
    Event stop;
    std::thread capture([&] { capture_audio(recorder, queue, stop, 3000); });
    Captured got = drain(queue);
    capture.join();
    EXPECT_EQ(got.blocks.size(), 1u);
    ASSERT_EQ(got.errors.size(), 1u);
    // The error must name an unresponsive recorder, not an ended stream.
    EXPECT_NE(got.errors[0].find("ne répond plus"), std::string::npos) << got.errors[0];
    // abort ends the hung generator; the check after it needs no child left.
    recorder.abort();
    EXPECT_TRUE(no_child_process_left());
}

TEST(CaptureThread, a_recorder_that_ignores_the_termination_request_times_out_and_is_killed) {
    std::vector<std::string> command = generator({"--ignore-term", "--pace-ms", "20"});
    // The 300 ms in these limits is the figure the time-out message must cite.
    Recorder recorder(command, process::current_environment(), {300ms, 5000ms});
    // Reading one full block shows the generator is running before finish is asked.
    EXPECT_EQ(recorder.read(CAPTURE_BLOCK_BYTES).size(), CAPTURE_BLOCK_BYTES);
    try {
        recorder.finish();
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("pcm_generator.py --ignore-term --pace-ms 20"), std::string::npos) << message;
        EXPECT_NE(message.find("300 ms"), std::string::npos) << message;
    }
    // After the time-out the ignoring generator is still a child; only abort removes it.
    EXPECT_FALSE(no_child_process_left());
    recorder.abort();
    EXPECT_TRUE(no_child_process_left());
    // The stream has ended with the recorder.
    while (!recorder.read(CAPTURE_BLOCK_BYTES).empty()) {
    }
}

TEST(CaptureThread, many_recorders_leave_no_zombie_and_no_stray) {
    testing::TempDir dir;
    std::vector<pid_t> pids;
    // The three cases cycle: i % 3 of 0 finishes, 1 aborts, 2 drops the last shared_ptr at the end
    // of the iteration.
    for (int i = 0; i < 30; ++i) {
        const std::string pid_file = (dir / ("pid-" + std::to_string(i))).string();
        auto recorder = std::make_shared<Recorder>(generator({"--pid-file", pid_file}), process::current_environment());
        EXPECT_EQ(recorder->read(CAPTURE_BLOCK_BYTES).size(), CAPTURE_BLOCK_BYTES);
        if (i % 3 == 0) {
            recorder->finish();
        } else if (i % 3 == 1) {
            recorder->abort();
        }  // else: the last owner lets go of a running recorder
        // The generator writes its own pid, which is what kill(pid, 0) probes; a nonzero result
        // means that process can no longer be signalled.
        pids.push_back(std::stoi(testing::read_file(pid_file)));
    }
    EXPECT_TRUE(no_child_process_left());
    for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

TEST(CaptureThread, a_recorder_that_cannot_be_started_raises_its_system_error) {
    try {
        // A missing program fails in the constructor with an IOError that reports not found.
        Recorder recorder({"/nonexistent/pw-cat", "--record"}, process::current_environment());
        ADD_FAILURE() << "started";
    } catch (const IOError& error) {
        EXPECT_TRUE(error.not_found());
    }
}

}  // namespace
}  // namespace parlomo::service
