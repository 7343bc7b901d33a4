// The window in every interface language that comes from catalogue files, end to end under
// Xvfb: the real program finds the catalogues the build placed beside it, from the locale
// and from the setting, and shows its dashboard and preferences in the longest and the
// non-Latin scripts (screenshots kept in the build tree).
#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/process.h"
#include "support/executable_profile.h"
#include "support/scripted_cloud.h"
#include "support/stand_in_programs.h"
#include "support/system_programs.h"
#include "support/virtual_display.h"
#include "support/watched_program.h"
#include "support/x_connection.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each language read from files, with the locale a user of it typically has. Norwegian users'
// locales say nb.
const char* const LOCALES[][2] = {
    {"bg", "bg_BG.UTF-8"}, {"cs", "cs_CZ.UTF-8"}, {"da", "da_DK.UTF-8"}, {"de", "de_DE.UTF-8"},
    {"es", "es_ES.UTF-8"}, {"fi", "fi_FI.UTF-8"}, {"hr", "hr_HR.UTF-8"}, {"it", "it_IT.UTF-8"},
    {"ja", "ja_JP.UTF-8"}, {"ko", "ko_KR.UTF-8"}, {"nl", "nl_NL.UTF-8"}, {"no", "nb_NO.UTF-8"},
    {"pl", "pl_PL.UTF-8"}, {"pt", "pt_BR.UTF-8"}, {"ro", "ro_RO.UTF-8"}, {"sk", "sk_SK.UTF-8"},
    {"sv", "sv_SE.UTF-8"}, {"tr", "tr_TR.UTF-8"}, {"uk", "uk_UA.UTF-8"}, {"vi", "vi_VN.UTF-8"},
    {"zh", "zh_CN.UTF-8"},
};

// A profile whose window road starts nothing: a stand-in systemctl, no updates.
struct SmokeProfile : ExecutableProfile {
    VirtualDisplay display;
    StandInPrograms programs{dir / "programs"};

    explicit SmokeProfile(const std::string& locale) : ExecutableProfile("parlomo-window-language") {
        programs.add("systemctl");
        std::erase(env, "LANG=C.UTF-8");
        env.push_back("LANG=" + locale);
        env.push_back("DISPLAY=" + display.name);
        env.push_back("PATH=" + programs.bin().string() + ":" + system_programs(dir / "system").string());
        env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
    }
};

class WindowLanguage : public ::testing::TestWithParam<int> {
protected:
    std::string code() const { return LOCALES[GetParam()][0]; }
    std::string locale() const { return LOCALES[GetParam()][1]; }
};

TEST_P(WindowLanguage, the_window_opens_in_the_language_of_the_locale_and_of_the_setting) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    SmokeProfile p(locale());
    auto result = p.parlomo({"gui", "--smoke-test"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    // The same language chosen in the settings, whatever the locale says.
    SmokeProfile chosen("C.UTF-8");
    chosen.write_settings(R"({"ui_language": ")" + code() + R"("})");
    result = chosen.parlomo({"gui", "--smoke-test"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Files, WindowLanguage, ::testing::Range(0, static_cast<int>(std::size(LOCALES))),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(LOCALES[info.param][0]); });

class WindowScreenshots : public ::testing::TestWithParam<std::string> {};

// The dashboard before the real service and the preferences page, in the languages whose
// texts run longest (German, Finnish, Ukrainian) and in Japanese and Chinese, for anyone to
// look at.
TEST_P(WindowScreenshots, the_dashboard_and_the_preferences_in_the_language) {
    if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    const std::string code = GetParam();
    ScriptedCloud cloud("persistent", cloud_port());
    SmokeProfile p("C.UTF-8");
    p.programs.add("systemctl", 1);
    p.env.push_back("SSL_CERT_FILE=" + cloud.ca_file());
    p.env.push_back("XDG_SESSION_TYPE=x11");
    p.env.push_back("PARLOMO_AUDIO_COMMAND=true");
    p.write_settings(R"({"ui_language": ")" + code + R"("})");
    process::Child daemon = p.start_daemon();
    XConnection x(p.display.name);

    auto options = p.options({"gui"});
    options.out = process::Stdio::Null;
    WatchedProgram gui(options, p.log);
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] {
        ids = xdotool(p.display.name, {"search", "--onlyvisible", "--name", "^Parlomo$"});
        return ids.size() == 1;
    }, 20s));
    // The window keeps the size it opens with in every language: no text widens it.
    const auto geometry = xdotool(p.display.name, {"getwindowgeometry", "--shell", ids[0]});
    EXPECT_NE(std::find(geometry.begin(), geometry.end(), "WIDTH=820"), geometry.end());
    EXPECT_NE(std::find(geometry.begin(), geometry.end(), "HEIGHT=610"), geometry.end());
    p.wait_status([](const Json& status) { return status.value("status_code", "") == "ready"; });
    xdotool(p.display.name, {"mousemove", "1000", "740"});
    std::this_thread::sleep_for(1000ms);  // the first paint and polls
    save_screenshot(x.grab(window_id(ids[0])), "dashboard-" + code + ".png");

    // The settings button at the header's right end.
    xdotool(p.display.name, {"mousemove", "--window", ids[0], "788", "40", "click", "1"});
    xdotool(p.display.name, {"mousemove", "1000", "740"});
    std::this_thread::sleep_for(700ms);
    save_screenshot(x.grab(window_id(ids[0])), "preferences-" + code + ".png");
    // Its lower half: the shortcut as the language writes it, and the seconds with its decimal
    // mark.
    xdotool(p.display.name, {"mousemove", "--window", ids[0], "400", "300", "click", "--repeat", "6", "5"});
    xdotool(p.display.name, {"mousemove", "1000", "740"});
    std::this_thread::sleep_for(700ms);
    save_screenshot(x.grab(window_id(ids[0])), "preferences-lower-" + code + ".png");

    x.request_close(window_id(ids[0]));
    EXPECT_EQ(gui.wait_for(10s), 0);
    EXPECT_EQ(p.command("quit")["status_code"], "stopped");
    EXPECT_EQ(daemon.wait_for(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(LongAndWide, WindowScreenshots, ::testing::Values("de", "fi", "uk", "ja", "zh"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace parlomo::testing
