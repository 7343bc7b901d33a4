// The private-network rule, the advertised address and the server's WebSocket address.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "server/private_network.h"
#include "server/own_network_address.h"
#include "support/failure_of.h"

namespace parlomo {
namespace {

// These are the exact texts of the thrown errors, compared character for character.
const std::string NOT_PRIVATE =
    "Le serveur intégré ws:// exige une IPv4 privée locale (RFC1918, 100.64/10 ou lien-local).";
const std::string NO_ADDRESS = "Aucune adresse IPv4 privée n'est disponible pour partager le serveur.";
const std::string BAD_PORT = "Le port du serveur doit être compris entre 1 et 65535.";

// Probes that answer from the test's table and count how often each was asked.
struct FakeProbes {
    std::map<std::string, std::string> env;
    std::optional<std::string> route;
    std::string host_name = "studio";
    std::map<std::string, std::vector<std::string>> names;
    // The counters let tests prove that a probe was never consulted.
    int route_calls = 0;
    int resolve_calls = 0;
    std::vector<std::string> resolved_names;

    HostProbes probes() {
        HostProbes p;
        p.env = fixed_environment(env);
        // The lambdas capture this, so a FakeProbes must outlive every HostProbes it hands out.
        p.route_probe = [this] {
            ++route_calls;
            return route;
        };
        p.host_name = [this] { return host_name; };
        p.resolve_ipv4 = [this](const std::string& name) {
            ++resolve_calls;
            resolved_names.push_back(name);
            // An unknown name resolves to no addresses.
            return names.count(name) ? names[name] : std::vector<std::string>{};
        };
        return p;
    }
};

using testing::failure_of;

TEST(PrivateNetworkRule, accepts_exactly_the_five_networks) {
    const std::vector<std::string> accepted = {
        "10.0.0.0",      "10.0.0.1",        "10.255.255.255", "172.16.0.0",      "172.31.255.255",
        "192.168.0.0",   "192.168.1.20",    "192.168.255.255", "100.64.0.0",     "100.127.255.255",
        "169.254.0.0",   "169.254.0.1",     "169.254.255.255", " 192.168.1.20\t", "10.0.0.1%eth0",
        "10.0.0.1%",
    };
    const std::vector<std::string> refused = {
        "9.255.255.255", "11.0.0.0",    "172.15.255.255", "172.32.0.0",       "192.167.255.255",
        "192.169.0.0",   "100.63.255.255", "100.128.0.0", "169.253.255.255",  "169.255.0.0",
        "127.0.0.1",     "0.0.0.0",     "255.255.255.255", "203.0.113.5",     "8.8.8.8",
        "::1",           "fe80::1%eth0", "::ffff:192.168.0.1", "::ffff:a00:1", "fd00::1",
        "010.0.0.1",     "10.0.0.01",   "10.0.0",          "10.0.0.1.",       "10.0.0.256",
        "0x0a.0.0.1",    "10.0.0.1/8",  "10.0.0.1:80",     "1 0.0.0.1",       "localhost",
        "studio.local",  "",            "   ",             "\xff\xfe",        "10.0.0.1\n10.0.0.2",
    };
    for (const auto& value : accepted) EXPECT_TRUE(is_integrated_private_ipv4(value)) << value;
    for (const auto& value : refused) EXPECT_FALSE(is_integrated_private_ipv4(value)) << value;

    std::vector<std::string> networks;
    // The list is compared as a whole, so its order is part of the rule too.
    for (const auto& network : INTEGRATED_PLAINTEXT_IPV4_NETWORKS()) networks.push_back(network.cidr);
    EXPECT_EQ(networks, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                                                  "169.254.0.0/16"}));
}

TEST(AdvertisedHost, a_configured_host_is_taken_as_given_or_refused_without_probing) {
    struct Row { std::string configured; std::string outcome; };
    for (const Row& row : std::vector<Row>{
             {"192.168.1.20", "192.168.1.20"},
             {"  10.1.2.3 \t", "10.1.2.3"},
             {"10.0.0.1%eth0", "10.0.0.1"},  // a zone never reaches an address
             {"127.0.0.1", NOT_PRIVATE},
             {"203.0.113.5", NOT_PRIVATE},
             {"::1", NOT_PRIVATE},
             {"fe80::1%eth0", NOT_PRIVATE},
             {"studio.local", NOT_PRIVATE},
             {"localhost", NOT_PRIVATE},
         }) {
        FakeProbes fake;
        fake.env = {{"PARLOMO_SERVER_HOST", row.configured}};
        // The route is set to a different private address, so taking it instead of the configured
        // host would change the outcome.
        fake.route = "192.168.9.9";
        std::string outcome;
        try {
            outcome = integrated_server_advertised_host(fake.probes());
        } catch (const RuntimeError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, row.outcome) << row.configured;
        // Both counters must stay at zero: a configured host, good or bad, is judged without any
        // probe.
        EXPECT_EQ(fake.route_calls, 0) << row.configured;
        EXPECT_EQ(fake.resolve_calls, 0) << row.configured;
    }
}

TEST(AdvertisedHost, wildcard_values_fall_through_to_the_route_then_the_host_name) {
    // Each of these values counts as no configured host; the route's own blanks are trimmed.
    for (const std::string wildcard : {"0.0.0.0", "*", "+", "::", "", "   "}) {
        FakeProbes fake;
        fake.env = {{"PARLOMO_SERVER_HOST", wildcard}};
        fake.route = " 192.168.1.20 ";
        EXPECT_EQ(integrated_server_advertised_host(fake.probes()), "192.168.1.20") << "[" << wildcard << "]";
        EXPECT_EQ(fake.resolve_calls, 0) << "the host name is not consulted";
    }

    // "asked" is the one name that must be resolved; a blank host name makes "localhost" the name
    // asked, as in the third row.
    struct Row { std::optional<std::string> route; std::string host_name; std::vector<std::string> addresses;
                 std::string outcome; std::string asked; };
    for (const Row& row : std::vector<Row>{
             {"203.0.113.5", "studio", {"127.0.1.1", "8.8.8.8", "192.168.5.5", "10.0.0.9"}, "192.168.5.5", "studio"},
             {std::nullopt, "studio", {"10.0.0.9%eth0"}, "10.0.0.9", "studio"},
             {"127.0.0.1", "  ", {"172.16.0.4"}, "172.16.0.4", "localhost"},
             {std::nullopt, "studio", {"127.0.0.1"}, NO_ADDRESS, "studio"},
             {std::nullopt, "studio", {}, NO_ADDRESS, "studio"},
             {"", "studio", {"8.8.8.8"}, NO_ADDRESS, "studio"},
         }) {
        FakeProbes fake;
        fake.route = row.route;
        fake.host_name = row.host_name;
        fake.names[row.asked] = row.addresses;
        std::string outcome;
        try {
            outcome = integrated_server_advertised_host(fake.probes());
        } catch (const RuntimeError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, row.outcome) << row.host_name;
        // Exactly one resolution per case, of exactly the expected name.
        EXPECT_EQ(fake.resolved_names, std::vector<std::string>{row.asked});
    }
}

// An IOError raised by a probe reaches the caller as an IOError with its own text, not turned into
// the RuntimeError used for refusals.
TEST(AdvertisedHost, failures_of_the_probes_themselves_reach_the_caller) {
    FakeProbes fake;
    HostProbes probes = fake.probes();
    probes.route_probe = []() -> std::optional<std::string> { throw IOError("socket: Too many open files", EMFILE); };
    EXPECT_EQ(failure_of<IOError>([&] { integrated_server_advertised_host(probes); }), "socket: Too many open files");
    probes = fake.probes();
    probes.host_name = []() -> std::string { throw IOError("gethostname: Invalid argument", EINVAL); };
    EXPECT_EQ(failure_of<IOError>([&] { integrated_server_advertised_host(probes); }), "gethostname: Invalid argument");
}

TEST(AdvertisedHost, the_route_probe_reads_the_local_address_of_the_real_route) {
    if (!testing::can_make_network_namespaces()) GTEST_SKIP() << "needs root for network namespaces";
    auto probe_only = [] { return system_host_probes().route_probe().value_or("(no route)"); };
    // The probe itself reports a public source address as it is; refusing it is left to the
    // callers.
    EXPECT_EQ(testing::in_network_with_route_from("192.168.1.20", probe_only), "192.168.1.20");
    EXPECT_EQ(testing::in_network_with_route_from("203.0.113.5", probe_only), "203.0.113.5");
    EXPECT_EQ(testing::in_network_with_route_from(std::nullopt, probe_only), "(no route)");

    // The whole choice on the real probe: the route wins without any look at the host name;
    // a public route or none falls back to the host name.
    auto advertised_with_name = [](std::vector<std::string> addresses) {
        return [addresses] {
            HostProbes probes;
            probes.env = fixed_environment({});
            probes.host_name = [] { return std::string("studio"); };
            probes.resolve_ipv4 = [addresses](const std::string&) { return addresses; };
            try {
                return integrated_server_endpoint(8765, probes);
            } catch (const RuntimeError& error) {
                return std::string(error.what());
            }
        };
    };
    EXPECT_EQ(testing::in_network_with_route_from("192.168.1.20", advertised_with_name({"10.9.9.9"})),
              "ws://192.168.1.20:8765/v1/realtime");
    // A public route falls back to the host name, whose only address is 10.9.9.9.
    EXPECT_EQ(testing::in_network_with_route_from("203.0.113.5", advertised_with_name({"10.9.9.9"})),
              "ws://10.9.9.9:8765/v1/realtime");
    EXPECT_EQ(testing::in_network_with_route_from(std::nullopt, advertised_with_name({"127.0.0.1"})), NO_ADDRESS);
}

// Ports 1 and 65535 are the edges of the accepted range.
TEST(ServerEndpoint, checks_the_port_before_any_probe) {
    for (int port : {1, 8765, 65535}) {
        FakeProbes fake;
        fake.route = "192.168.1.20";
        EXPECT_EQ(integrated_server_endpoint(port, fake.probes()),
                  "ws://192.168.1.20:" + std::to_string(port) + "/v1/realtime");
    }
    for (int port : {0, 65536, -1}) {
        FakeProbes fake;
        fake.route = "192.168.1.20";
        EXPECT_EQ(failure_of<ValueError>([&] { integrated_server_endpoint(port, fake.probes()); }), BAD_PORT) << port;
        // The port is refused before the route probe is ever asked.
        EXPECT_EQ(fake.route_calls, 0);
    }
    FakeProbes fake;
    // A configured public host fails the endpoint with the same refusal as the advertised host.
    fake.env = {{"PARLOMO_SERVER_HOST", "8.8.8.8"}};
    EXPECT_EQ(failure_of<RuntimeError>([&] { integrated_server_endpoint(8765, fake.probes()); }), NOT_PRIVATE);
}

TEST(ServerRequestHost, names_loopback_for_wildcards_and_brackets_ipv6_without_zone) {
    struct Row { std::string bind_host; std::string host; };
    for (const Row& row : std::vector<Row>{
             {"0.0.0.0", "127.0.0.1"}, {"", "127.0.0.1"}, {"::", "127.0.0.1"}, {"*", "127.0.0.1"},
             {"+", "127.0.0.1"}, {"192.168.1.20", "192.168.1.20"}, {"10.0.0.1%eth0", "10.0.0.1"},
             {"127.0.0.1", "127.0.0.1"}, {"localhost", "localhost"}, {"::1", "[::1]"},
             {"fe80::1%eth0", "[fe80::1]"}, {"[::1]", "[::1]"},
         }) {
        EXPECT_EQ(integrated_server_request_host(row.bind_host), row.host) << row.bind_host;
    }
}

}  // namespace
}  // namespace parlomo
