// A self-signed certificate made at test time, for HTTPS servers on loopback.
#pragma once

#include <filesystem>
#include <string>

namespace tarvik::testing {

struct TestCertificate {
  std::filesystem::path cert_file;  // PEM
  std::filesystem::path key_file;   // PEM, unencrypted
};

inline constexpr const char* LOOPBACK_ALT_NAMES = "IP:127.0.0.1,DNS:localhost";

// Writes a fresh key and a certificate for `common_name` into `dir` (new file names on every
// call). The certificate names `alt_names` as subject alternative names (OpenSSL's form,
// "IP:127.0.0.1,DNS:localhost" by default) and may serve as its own CA, so a client that
// trusts the file accepts a server that uses it, when it reaches it by one of those names.
// Throws std::runtime_error when OpenSSL fails.
TestCertificate make_self_signed_certificate(const std::filesystem::path& dir,
                                             const std::string& common_name = "127.0.0.1",
                                             const std::string& alt_names = LOOPBACK_ALT_NAMES);

}  // namespace tarvik::testing
