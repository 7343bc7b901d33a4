// A throw-away certificate authority for TLS tests, made at test time with the openssl CLI.
//
//   parlomo::testing::TestCA ca;                                    // CA in a fresh temp dir
//   auto cert = ca.issue("server", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
//   auto trust = ca.trust();     // TLS clients of this process now accept its certificates
//   ... start a server with cert.cert_file / cert.key_file (see fixture_process.h) ...
//
// trust() points OpenSSL's default verify paths at the CA through SSL_CERT_FILE, so the code
// under test keeps using the platform's defaults, exactly as in production. Keys are P-256,
// which keeps generation fast; the directory is removed with the object.
#pragma once

#include <string>
#include <vector>

namespace parlomo::testing {

class TestCA {
public:
    TestCA();
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    struct Issued {
        std::string cert_file;
        std::string key_file;
    };

    // A server certificate signed by this CA, with the given subjectAltName entries
    // ("DNS:localhost", "IP:127.0.0.1"); `name` names the files and the subject's CN.
    Issued issue(const std::string& name, const std::vector<std::string>& alt_names) const;

    // A certificate for the same names signed by a different, untrusted CA.
    Issued issue_untrusted(const std::string& name, const std::vector<std::string>& alt_names) const;

    const std::string& directory() const { return _dir; }
    std::string ca_file() const { return _dir + "/ca.pem"; }

    // While the returned scope lives, SSL_CERT_FILE names this CA (the previous value comes
    // back afterwards). Set it before starting threads that make TLS connections.
    class TrustScope {
    public:
        explicit TrustScope(const std::string& file);
        ~TrustScope();
        TrustScope(const TrustScope&) = delete;
        TrustScope& operator=(const TrustScope&) = delete;

    private:
        bool _had_previous = false;
        std::string _previous;
    };
    [[nodiscard]] TrustScope trust() const { return TrustScope(ca_file()); }

private:
    void make_ca(const std::string& prefix, const std::string& subject) const;
    Issued sign(const std::string& ca_prefix, const std::string& name, const std::vector<std::string>& alt_names) const;
    std::string _dir;
};

}  // namespace parlomo::testing
