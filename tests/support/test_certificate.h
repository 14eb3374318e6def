// A self-signed certificate made at test time, for HTTPS servers on loopback.
#pragma once

#include <filesystem>
#include <string>

namespace tarvik::testing {

struct TestCertificate {
  std::filesystem::path cert_file;  // PEM
  std::filesystem::path key_file;   // PEM, unencrypted
};

// Writes a fresh key and a certificate for `common_name` into `dir` (new file names on every
// call). The certificate names IP 127.0.0.1 and DNS localhost as subject alternative names and
// may serve as its own CA, so a client that trusts the file accepts a server that uses it.
// Throws std::runtime_error when OpenSSL fails.
TestCertificate make_self_signed_certificate(const std::filesystem::path& dir,
                                             const std::string& common_name = "127.0.0.1");

}  // namespace tarvik::testing
