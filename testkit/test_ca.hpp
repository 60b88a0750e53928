// A throw-away certificate authority for TLS tests: a CA certificate and a server certificate
// it signs (EC P-256, valid for one day), generated in memory with OpenSSL at test time.
#pragma once

#include <string>
#include <vector>

namespace parlox_testkit {

struct TestCa {
  std::string ca_cert_pem;      // give to the client, e.g. through SSL_CERT_FILE
  std::string server_cert_pem;  // the server's chain: its own certificate
  std::string server_key_pem;   // the server's private key
};

// Makes a fresh CA and a server certificate for `dns_names` and `ip_addresses` (as subject
// alternative names). Aborts the test program on an OpenSSL failure.
TestCa make_test_ca(const std::vector<std::string>& dns_names = {"localhost"},
                    const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace parlox_testkit
