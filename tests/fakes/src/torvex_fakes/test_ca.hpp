#pragma once
// A certificate authority made up at start for the tests' HTTPS servers: the
// clients under test trust it through its CA file and nothing else does.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace torvex_fakes {

// A server's certificate chain and private key, both PEM.
struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
};

class TestCa {
public:
    // Generates the CA key and its self-signed certificate and writes the
    // certificate to a temporary file of its own (removed by the destructor).
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& cert_pem() const;
    // The CA certificate as a PEM file, for a client's CA option.
    const std::filesystem::path& ca_file() const;

    // A server certificate signed by this CA, valid for the given DNS names and
    // IP addresses (subject alternative names; the first name, or address, is
    // also the subject's common name).
    TlsIdentity issue(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses = {}) const;
    // The usual identity of a loopback test server: "localhost" and 127.0.0.1.
    TlsIdentity issue_localhost() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace torvex_fakes
