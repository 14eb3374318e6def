#include "platform_limits.h"

#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarvik::testing {

bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

const char* untrusted_certificate_limit() {
  return running_under_wine() ? "wine's Schannel accepts any certificate when no CA file is given" : nullptr;
}

const char* https_by_ip_limit() {
#ifdef _WIN32
  return "curl 7.88's Schannel matches a certificate's DNS names only, never its IP addresses";
#else
  return nullptr;
#endif
}

bool localhost_in_hosts_file() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;  // the address
    if (word.empty() || word[0] == '#') continue;
    while (words >> word)
      if (word == "localhost") return true;
  }
  return false;
}

}  // namespace tarvik::testing
