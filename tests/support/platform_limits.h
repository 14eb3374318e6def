// What the platform the tests run on cannot do, so a test can say why it skips.
#pragma once

namespace tarvik::testing {

// True when the tests run under wine rather than Windows or Linux.
bool running_under_wine();

// Why a check of an untrusted certificate cannot run here, or nullptr when it can: Schannel
// under wine accepts any certificate when curl gives it no CA file.
const char* untrusted_certificate_limit();

// Why HTTPS to an IP address cannot be checked here, or nullptr: curl 7.88's Schannel backend
// matches a certificate's DNS names only, never its IP addresses.
const char* https_by_ip_limit();

// "localhost" resolves without a name server only where the hosts file names it (a bare
// system may lack the file, and the resolver would then ask the network).
bool localhost_in_hosts_file();

}  // namespace tarvik::testing
