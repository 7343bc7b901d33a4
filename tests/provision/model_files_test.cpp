// Model files: a fixed list checked by size and digest, fetched when missing or damaged,
// with one progress sequence across all of them.
#include "provision/model_files.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "provision_test_support.h"
#include "support/download_host.h"
#include "support/temp_dir.h"

namespace parlomo::provision {
namespace {

namespace fs = std::filesystem;
using parlomo::testing::DownloadHost;
using parlomo::testing::read_file;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;
using testing::bytes_of;
using testing::digest_of;
using testing::StatusLog;

// PREPARING is the text sent before a file is fetched, and percent builds the text for each whole
// percentage.
const std::string PREPARING = "Préparation du modèle Whisper…";
std::string percent(int value) { return "Téléchargement du modèle Whisper · " + std::to_string(value) + "%"; }

class ModelFiles : public ::testing::Test {
protected:
    DownloadHost host;
    TempDir dir{"parlomo-model"};
    const fs::path root = dir / "models" / "whisper-ctranslate2";
    // The big file comes second, so that the files after it are found complete.
    std::map<std::string, std::string> contents{
        {"config.json", "{}"},
        {"model.bin", bytes_of(3 * 1048576 + 5000, 4)},
        {"tokenizer.json", bytes_of(2000, 5)},
        {"vocabulary.json", bytes_of(1000, 6)},
    };
    // Holds the name, size and SHA-256 of each entry in contents, in the order SetUp pushes them.
    std::vector<ModelFile> files;

    void SetUp() override {
        for (const char* name : {"config.json", "model.bin", "tokenizer.json", "vocabulary.json"}) {
            // Each file is served under repo/resolve/abc/, the base that ensure passes to
            // ensure_model.
            host.put("repo/resolve/abc/" + std::string(name), contents[name]);
            files.push_back({name, static_cast<std::int64_t>(contents[name].size()), digest_of(contents[name])});
        }
    }
    void install_all() {
        fs::create_directories(root);
        for (const auto& [name, content] : contents) write_file(root / name, content);
    }
    fs::path ensure(const StatusFn& status = {}) {
        return ensure_model(host.url("/repo/resolve/abc/"), files, root, status, "Whisper");
    }
};

// Files that already have the right size and digest are accepted without any request and without
// any text.
TEST_F(ModelFiles, complete_files_cost_no_request_and_no_text) {
    install_all();
    StatusLog status;
    EXPECT_EQ(ensure(status.fn()), root);
    EXPECT_TRUE(status.texts.empty());
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(ModelFiles, one_missing_file_gives_one_preparation_text_then_each_whole_percent) {
    install_all();
    fs::remove(root / "model.bin");
    StatusLog status;
    ensure(status.fn());
    EXPECT_EQ(read_file(root / "model.bin"), contents["model.bin"]);
    EXPECT_EQ(host.requested_paths(), (std::vector<std::string>{"/repo/resolve/abc/model.bin"}));
    ASSERT_GE(status.texts.size(), 2u);
    EXPECT_EQ(status.texts[0], PREPARING);
    // The percentages cover all the files: the small first one counts before the download.
    std::int64_t total = 0;
    for (const auto& file : files) total += file.size;
    // The total is 2 + 3,150,728 + 2,000 + 1,000 = 3,153,730 bytes. The first percentage counts
    // config.json's 2 bytes plus the first 1,048,576-byte chunk: 1,048,578 × 100 / 3,153,730 is 33
    // after integer division.
    EXPECT_EQ(status.texts[1], percent(static_cast<int>((2 + 1048576) * 100 / total)));
    int last = -1;
    for (size_t i = 1; i < status.texts.size(); ++i) {
        const std::string& text = status.texts[i];
        ASSERT_EQ(text.rfind("Téléchargement du modèle Whisper · ", 0), 0u) << text;
        const int value = std::stoi(text.substr(text.rfind(' ') + 1));
        // Each value must be strictly higher than the one before, so a percentage is sent only
        // when its whole value changes.
        EXPECT_GT(value, last);
        last = value;
    }
    // The files after model.bin are found complete and add no text of their own.
    EXPECT_EQ(last, static_cast<int>((2 + contents["model.bin"].size()) * 100 / total));
}

TEST_F(ModelFiles, every_file_to_fetch_has_its_preparation_text_and_progress_runs_on_across_them) {
    install_all();
    fs::remove(root / "config.json");
    write_file(root / "vocabulary.json", bytes_of(1000, 99));  // right size, wrong digest
    StatusLog status;
    ensure(status.fn());
    EXPECT_EQ(read_file(root / "vocabulary.json"), contents["vocabulary.json"]);
    // Two files to fetch give two preparation texts, and fetching vocabulary.json, the last file,
    // brings the running total to 100.
    EXPECT_EQ(std::count(status.texts.begin(), status.texts.end(), PREPARING), 2);
    EXPECT_EQ(status.texts.front(), PREPARING);
    EXPECT_EQ(status.texts.back(), percent(100));
}

TEST_F(ModelFiles, a_fresh_directory_is_created_and_filled_without_a_status_callback) {
    // Without a status callback the texts are simply dropped, and the missing root is created
    // before the files are written.
    ensure();
    for (const auto& [name, content] : contents) EXPECT_EQ(read_file(root / name), content);
}

TEST_F(ModelFiles, a_failure_keeps_the_files_done_and_the_next_call_fetches_only_the_rest) {
    host.script({{"/repo/resolve/abc/tokenizer.json", {{{"status", 500}}}}});
    // The error stops the pass at tokenizer.json, and model.bin, fetched before it, stays on disk.
    EXPECT_THROW(ensure(), NetworkError);
    EXPECT_TRUE(fs::exists(root / "model.bin"));
    EXPECT_FALSE(fs::exists(root / "tokenizer.json"));
    // The expectation below lists only the second call's paths, so this read leaves out the first
    // call's requests.
    host.requests();
    // config.json and model.bin pass the size and digest check, so only the two remaining files
    // are requested.
    ensure();
    EXPECT_EQ(host.requested_paths(),
              (std::vector<std::string>{"/repo/resolve/abc/tokenizer.json", "/repo/resolve/abc/vocabulary.json"}));
}

TEST_F(ModelFiles, a_status_callback_that_raises_ends_the_call_and_frees_the_directory) {
    struct Stop {};
    int calls = 0;
    EXPECT_THROW(ensure([&](const std::string&) {
                     // The exception escapes ensure_model mid-pass and is not turned into one of
                     // the library's errors.
                     if (++calls == 3) throw Stop{};
                 }),
                 Stop);
    // The lock was let go: a second call on this thread runs to its end.
    ensure();
    // The second call completes every file, so the failed call left nothing behind that blocks it.
    for (const auto& [name, content] : contents) EXPECT_EQ(read_file(root / name), content);
}

TEST_F(ModelFiles, an_empty_list_returns_at_once) {
    StatusLog status;
    // An empty list returns root at once, without creating it and without sending any text.
    EXPECT_EQ(ensure_model(host.url("/none/"), {}, root, status.fn(), "Whisper"), root);
    EXPECT_TRUE(status.texts.empty());
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace parlomo::provision
