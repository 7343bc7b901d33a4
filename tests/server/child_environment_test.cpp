// The server child's environment leaves out the variables named like credentials.
#include <gtest/gtest.h>

#include "server/child_environment.h"

namespace parlomo {
namespace {

// The two lists pin the name rule by example: "SSH_AUTH_SOCK" is left out but "SSH_AGENT_PID" is
// kept, "DB_PASSWORD" is left out but a bare "PASSWORD" is kept, and "SECRETARY" or "TOKENS_USED"
// only contain a word. Lower-case names such as "github_token" are judged like upper-case ones.
TEST(ChildEnvironment, leaves_out_credentials_by_name_alone) {
    const std::vector<std::string> left_out = {
        "GITHUB_TOKEN", "github_token", "Authorization", "SSH_AUTH_SOCK", "SSH_ASKPASS", "GIT_ASKPASS",
        "AWS_REGION", "azure_client_id", "CI_JOB_ID", "CLOUDFLARE_ZONE", "GITLAB_HOST", "GOOGLE_CLOUD_PROJECT",
        "STRIPE_KEY", "DB_PASSWORD", "DB_PASSWD", "CLIENT_SECRET", "MY_SECRET_VALUE", "SERVICE_API_KEY",
        "DEPLOY_PRIVATE_KEY", "APP_SIGNING_KEY", "BACKUP_SSH_KEY", "PARLOMO_SERVER_TOKEN", "x_token",
    };
    const std::vector<std::string> kept = {
        "PATH", "HOME", "LANG", "XDG_RUNTIME_DIR", "DISPLAY", "SSH_AGENT_PID", "TOKEN", "PASSWORD",
        "SECRET_KEY", "MYSECRET", "CI", "AWS", "lower_case", "SECRETARY", "TOKENS_USED", "API_KEYRING",
    };
    std::vector<std::string> entries;
    for (const auto& name : left_out) entries.push_back(name + "=secret value");
    // Each value itself holds "=", so an entry must be split at its first "=" only: "PATH=v=PATH"
    // has to come back as name "PATH" with value "v=PATH".
    for (const auto& name : kept) entries.push_back(name + "=v=" + name);
    // An entry with nothing after "=" is kept, with an empty value.
    entries.push_back("EMPTY=");

    EnvironmentEntries expected;
    for (const auto& name : kept) expected.emplace_back(name, "v=" + name);
    expected.emplace_back("EMPTY", "");
    // The kept entries are expected in input order, with EMPTY last, so the function must not
    // reorder what it keeps.
    EXPECT_EQ(integrated_server_child_environment(entries), expected);
    EXPECT_TRUE(integrated_server_child_environment(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace parlomo
