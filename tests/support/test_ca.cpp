/*
 * Makes a throw-away certificate authority with the openssl command-line tool, in a fresh
 * directory under TMPDIR that the object removes when it ends. The constructor creates the trusted
 * "ca" key and certificate. issue and issue_untrusted both go through sign, which writes an
 * extension file, makes a key and a signing request, and signs it with the chosen CA. TrustScope
 * points SSL_CERT_FILE at a CA file and puts the earlier value back when it ends.
 */
#include "support/test_ca.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/process.h"

namespace parlomo::testing {
namespace {

// openssl runs with `cwd` as its working directory, so the relative file names in `args` land in
// the CA's directory. A nonzero status throws, with the full command line and openssl's standard
// error.
void openssl(const std::vector<std::string>& args, const std::string& cwd) {
    process::Options options;
    options.argv = {"openssl"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    options.in = process::Stdio::Null;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    auto result = process::run(options, {}, std::chrono::milliseconds(30000));
    if (result.status != 0) {
        std::string command;
        for (const auto& a : options.argv) command += a + " ";
        throw std::runtime_error("openssl failed: " + command + "\n" + result.err);
    }
}

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

}  // namespace

TestCA::TestCA() {
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/parlomo-ca-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _dir = pattern;
    make_ca("ca", "/CN=Parlomo Test CA");
}

TestCA::~TestCA() {
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
}

void TestCA::make_ca(const std::string& prefix, const std::string& subject) const {
    openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             prefix + ".key", "-out", prefix + ".pem", "-days", "2", "-subj", subject, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            _dir);
}

TestCA::Issued TestCA::sign(const std::string& ca_prefix, const std::string& name,
                            const std::vector<std::string>& alt_names) const {
    std::string ext = name + ".ext";
    {
        // The inner block closes the file, so its contents are on disk before openssl reads them;
        // with no alt names, no subjectAltName line is written.
        std::ofstream out(_dir + "/" + ext);
        out << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        if (!alt_names.empty()) out << "subjectAltName=" << join(alt_names, ",") << "\n";
    }
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name},
            _dir);
    // The per-CA serial file gives each certificate signed by the same CA a new serial;
    // -CAcreateserial makes that file on first use.
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca_prefix + ".pem", "-CAkey", ca_prefix + ".key",
             "-CAcreateserial", "-CAserial", ca_prefix + ".srl", "-out", name + ".pem", "-days", "2", "-extfile", ext},
            _dir);
    return {_dir + "/" + name + ".pem", _dir + "/" + name + ".key"};
}

TestCA::Issued TestCA::issue(const std::string& name, const std::vector<std::string>& alt_names) const {
    return sign("ca", name, alt_names);
}

TestCA::Issued TestCA::issue_untrusted(const std::string& name, const std::vector<std::string>& alt_names) const {
    // The rogue CA is made on the first call only, and later calls reuse it.
    if (!std::filesystem::exists(_dir + "/rogue.pem")) make_ca("rogue", "/CN=Parlomo Rogue CA");
    return sign("rogue", name, alt_names);
}

TestCA::TrustScope::TrustScope(const std::string& file) {
    // _had_previous tells an unset variable apart from a set one, so the destructor either
    // restores the old value or unsets it.
    if (const char* previous = getenv("SSL_CERT_FILE")) {
        _had_previous = true;
        _previous = previous;
    }
    setenv("SSL_CERT_FILE", file.c_str(), 1);
}

TestCA::TrustScope::~TrustScope() {
    if (_had_previous) {
        setenv("SSL_CERT_FILE", _previous.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
}

}  // namespace parlomo::testing
