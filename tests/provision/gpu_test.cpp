// GPU detection through stand-in query tools, and the engine targets it leads to.
#include "provision/gpu.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "core/errors.h"
#include "provision/provision.h"
#include "provision/server_targets.h"
#include "provision_test_support.h"
#include "support/stand_in_programs.h"
#include "support/temp_dir.h"

namespace parlomo::provision {
namespace {

namespace fs = std::filesystem;
using parlomo::testing::StandInPrograms;
using parlomo::testing::TempDir;
using testing::Environment;

// Each test gets a fresh scratch directory, the scripts installed under it, and an Environment
// that puts back every variable it changed when the fixture is destroyed. Members are built in
// declaration order, so programs, which is built from dir.path(), must stay declared after dir.
class Gpu : public ::testing::Test {
protected:
    TempDir dir{"parlomo-gpu"};
    StandInPrograms programs{dir.path()};
    Environment env;

    void SetUp() override {
        // Nothing on the command path but what a test installs there.
        env.set("PATH", (dir / "empty").string());
        // With the provider choice cleared, each test starts from the default selection unless it
        // sets PARLOMO_WHISPER_PROVIDER itself.
        env.set("PARLOMO_WHISPER_PROVIDER", std::nullopt);
        fs::create_directories(dir / "empty");
    }
    // A query tool that records its arguments and prints `output` (a printf format) with `status`.
    void tool(const std::string& output, int status = 0, const std::string& then = "") {
        const std::string log = (dir / "query-log").string();
        // On each run, the script appends its arguments to query-log as one line. It then lets
        // printf expand the escapes in output, so "\\n" in a case becomes a newline, runs `then`,
        // and exits with status. Installing again replaces the script, but the log keeps growing,
        // and calls() relies on that.
        programs.install("nvidia-smi", "#!/bin/sh\necho \"$@\" >> '" + log + "'\nprintf '" + output + "'\n" + then +
                                           "exit " + std::to_string(status) + "\n");
        // The variable points detection straight at the script, because PATH holds only the empty
        // directory.
        env.set("PARLOMO_NVIDIA_SMI", (programs.bin() / "nvidia-smi").string());
    }
    // Counts runs of the script by the newlines in its log, one per echo, and returns zero when
    // the script never ran.
    int calls() const {
        if (!fs::exists(dir / "query-log")) return 0;
        const std::string log = parlomo::testing::read_file(dir / "query-log");
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }
};

using Detected = std::optional<std::pair<std::string, std::string>>;

// A row gives the capability with its dot removed as the first value and the trimmed name as the
// second: " 12.0 ,  name \r\n" gives "120". Only capabilities the table knows count, so 8.0 and
// 9.0 do not. A row with no comma keeps the default name. A nonzero exit still lets a good row
// count. A value such as "8.6x" is rejected.
TEST_F(Gpu, the_first_line_with_a_capability_of_the_table_decides) {
    struct Case {
        const char* name;
        std::string output;
        int status;
        Detected expected;
    } cases[] = {
        {"6.1", "6.1, NVIDIA GeForce GTX 1080\\n", 0, {{"61", "NVIDIA GeForce GTX 1080"}}},
        {"7.5", "7.5, Tesla T4\\n", 0, {{"75", "Tesla T4"}}},
        {"8.6", "8.6, NVIDIA GeForce RTX 3090\\n", 0, {{"86", "NVIDIA GeForce RTX 3090"}}},
        {"8.9", "8.9, NVIDIA L4\\n", 0, {{"89", "NVIDIA L4"}}},
        {"12.0", " 12.0 ,  NVIDIA RTX PRO 6000 \\r\\n", 0, {{"120", "NVIDIA RTX PRO 6000"}}},
        {"8.0 does not qualify", "8.0, NVIDIA A100\\n", 0, std::nullopt},
        {"9.0 does not qualify", "9.0, NVIDIA H100\\n", 0, std::nullopt},
        {"several GPUs: the first qualifying one", "7.0, Tesla V100\\n8.6, RTX A6000\\n12.0, later\\n", 0, {{"86", "RTX A6000"}}},
        {"no comma", "8.6\\n", 0, {{"86", "NVIDIA"}}},
        {"nothing after the comma", "8.6,   \\n", 0, {{"86", ""}}},
        {"empty output", "", 0, std::nullopt},
        {"driver failure", "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\\n", 9, std::nullopt},
        {"garbage", "\\001\\002 ~~ ,,, 8.6x, y\\n\\n", 0, std::nullopt},
        {"rows of a failing tool still count", "8.9, NVIDIA L4\\n", 3, {{"89", "NVIDIA L4"}}},
    };
    // Each case reinstalls the script and runs one query, so the log gains one line per case.
    for (const auto& c : cases) {
        tool(c.output, c.status);
        EXPECT_EQ(detect_gpu_sm(), c.expected) << c.name;
    }
    // Fourteen cases give fourteen runs, so detection neither skips nor repeats the query.
    EXPECT_EQ(calls(), static_cast<int>(std::size(cases)));
    std::ifstream log(dir / "query-log");
    std::string arguments;
    std::getline(log, arguments);
    // The first logged line is the argument list that detection passes to the tool.
    EXPECT_EQ(arguments, "--query-gpu=compute_cap,name --format=csv,noheader");
}

TEST_F(Gpu, a_tool_that_hangs_is_stopped_at_the_time_out_with_what_it_started) {
    // The row is printed at once, but the tool then waits on a 30-second sleep. With a 300 ms
    // limit the result is no GPU, so output read before the time-out is thrown away.
    tool("8.6, RTX\\n", 0, "/bin/sleep 30 & wait\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(detect_gpu_sm(std::chrono::milliseconds(300)), std::nullopt);
    // Ten seconds is far below the sleep's thirty, so detection does not wait for the backgrounded
    // sleep either.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Whether `pid` still runs (a zombie waiting for its reaper does not).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself contain ')'. Z is a zombie and X a dead task, and a missing stat file
    // also counts as not running.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

TEST_F(Gpu, a_tool_that_writes_past_its_bound_counts_as_failed_and_is_stopped_with_its_group) {
    // A qualifying first line does not make up for more text than any list of GPUs holds.
    tool("8.6, RTX\\n", 0, "/usr/bin/yes 'more text' | /usr/bin/head -c " + std::to_string(GPU_QUERY_OUTPUT_LIMIT) + "\n");
    EXPECT_EQ(detect_gpu_sm(), std::nullopt);

    // Endless text from a helper of the tool: the answer comes well within the tool's time,
    // the processor target is still offered, and the helper is stopped with the tool.
    const fs::path pid_file = dir / "flooder";
    // The helper writes its own pid to the file and then execs into yes, so the recorded pid is
    // the flooding process. The `wait` keeps the tool alive for as long as the helper runs.
    tool("8.6, RTX\\n", 0,
         "/bin/sh -c 'echo $$ > \"" + pid_file.string() + "\"; exec /usr/bin/yes flood' &\nwait\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(premium_targets(), (std::vector<PremiumTarget>{{"ctranslate2", "cpu", "CPU"}}));
    // Finishing under GPU_QUERY_TIMEOUT shows that the output bound, not the time-out, ended the
    // query.
    EXPECT_LT(std::chrono::steady_clock::now() - started, GPU_QUERY_TIMEOUT);
    // The pid file is written before yes starts, so it already exists once any flood has been
    // read.
    const pid_t flooder = std::stoi(parlomo::testing::read_file(pid_file));
    // The loop below polls every 10 ms, for at most ten seconds, until the helper is gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running(flooder) && std::chrono::steady_clock::now() < until) ::usleep(10000);
    EXPECT_FALSE(running(flooder));
}

TEST_F(Gpu, a_tool_that_cannot_start_means_no_gpu_and_text_that_is_not_utf8_is_an_error) {
    programs.install("nvidia-smi", "not a program\n");
    // With only read permission the script cannot be executed, and detection reports that as no
    // GPU rather than as an error.
    fs::permissions(programs.bin() / "nvidia-smi", fs::perms::owner_read);
    env.set("PARLOMO_NVIDIA_SMI", (programs.bin() / "nvidia-smi").string());
    EXPECT_EQ(detect_gpu_sm(), std::nullopt);
    fs::remove(programs.bin() / "nvidia-smi");  // read-only: only root could write over it
    // The octal escape prints a single byte above 0x7F with no continuation byte after it, so the
    // name is not valid UTF-8.
    tool("8.6, caf\\351\\n");
    EXPECT_THROW(detect_gpu_sm(), DecodeError);
    // The decoding error is not treated as "no GPU": it also reaches callers of premium_targets.
    EXPECT_THROW(premium_targets(), DecodeError);
}

TEST_F(Gpu, the_tool_is_found_by_its_variable_then_on_the_command_path) {
    tool("");
    // Spaces around the variable's value are trimmed before the path is used.
    env.set("PARLOMO_NVIDIA_SMI", "  " + (programs.bin() / "nvidia-smi").string() + "  ");
    EXPECT_EQ(_nvidia_smi(), (programs.bin() / "nvidia-smi").string());
    // A variable naming a file that does not exist falls back to a PATH search, which passes over
    // the empty directory.
    env.set("PARLOMO_NVIDIA_SMI", (dir / "missing").string());
    env.set("PATH", (dir / "empty").string() + ":" + programs.bin().string());
    EXPECT_EQ(_nvidia_smi(), (programs.bin() / "nvidia-smi").string());
    env.set("PARLOMO_NVIDIA_SMI", std::nullopt);
    // With the variable unset, the PATH search alone finds the tool.
    EXPECT_EQ(_nvidia_smi(), (programs.bin() / "nvidia-smi").string());
}

// A GPU qualifies with 8.9 and not with 8.0. Unset, "auto" and empty give cuda then cpu, with cuda
// only when a GPU qualifies. The choice is trimmed and compared without regard to case. "cuda"
// with no GPU gives nothing. "cpu", "Metal" and "vulkan" give only cpu but still run the query.
// "gpu" and "rocm" give nothing and never run it.
TEST_F(Gpu, targets_follow_the_provider_choice_and_the_gpu) {
    const PremiumTarget cuda{"ctranslate2", "cuda", "NVIDIA L4"};
    const PremiumTarget cpu{"ctranslate2", "cpu", "CPU"};
    struct Case {
        std::optional<std::string> choice;
        bool gpu;
        std::vector<PremiumTarget> expected;
        bool queried;
    } cases[] = {
        {std::nullopt, true, {cuda, cpu}, true}, {"auto", true, {cuda, cpu}, true},  {"", true, {cuda, cpu}, true},
        {std::nullopt, false, {cpu}, true},      {" CUDA \n", true, {cuda}, true},   {"cuda", false, {}, true},
        {"cpu", true, {cpu}, true},              {"Metal", true, {cpu}, true},       {"vulkan", false, {cpu}, true},
        {"gpu", true, {}, false},                {"rocm", false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice.value_or("(unset)") + (c.gpu ? " with a GPU" : " without"));
        // Removing the log makes calls() count only this case's runs.
        fs::remove(dir / "query-log");
        tool(c.gpu ? "8.9, NVIDIA L4\\n" : "8.0, NVIDIA A100\\n");
        env.set("PARLOMO_WHISPER_PROVIDER", c.choice);
        EXPECT_EQ(premium_targets(), c.expected);
        // This is checked before accelerated_premium_targets is called, so the count covers
        // premium_targets alone.
        EXPECT_EQ(calls(), c.queried ? 1 : 0);
        std::vector<PremiumTarget> accelerated;
        for (const auto& target : c.expected) {
            if (target.provider == "cuda") accelerated.push_back(target);
        }
        // The accelerated list is the expected list filtered to its cuda entries, in the same
        // order.
        EXPECT_EQ(accelerated_premium_targets(), accelerated);
    }
}

TEST_F(Gpu, the_integrated_server_is_handed_the_same_targets_in_the_same_order) {
    tool("8.6, NVIDIA RTX 3060\\n");
    const ServerProvisioning handed = server_provisioning();
    ASSERT_TRUE(handed.premium_targets && handed.ensure_premium);
    EXPECT_EQ(handed.premium_targets(), (std::vector<parlomo::PremiumTarget>{{"ctranslate2", "cuda", "NVIDIA RTX 3060"},
                                                                          {"ctranslate2", "cpu", "CPU"}}));
    // The handed callables read the environment when they are called, not when server_provisioning
    // ran, so changing the provider afterwards changes their answer.
    env.set("PARLOMO_WHISPER_PROVIDER", "rocm");
    EXPECT_TRUE(handed.premium_targets().empty());
}

}  // namespace
}  // namespace parlomo::provision
