// A throwaway certificate authority and a server certificate it signed, made at test time,
// so that TLS clients can be run against loopback fakes with full verification.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::fakes {

struct TestCertificates {
  std::filesystem::path ca_file;           // PEM: the authority's certificate, for SSL_CERT_FILE
  std::filesystem::path server_cert_file;  // PEM: for "localhost" and 127.0.0.1, signed by the authority
  std::filesystem::path server_key_file;   // PEM: the server's private key
};

// Writes the three files into `folder` (which must exist). `common_name` names the
// authority, so that two calls make two authorities that do not trust each other.
TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::string& common_name = "Corvane test CA");

}  // namespace corvane::fakes
