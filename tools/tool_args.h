// A few "--name value" flags for the developer tools.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::tools {

class Args {
 public:
  Args(int argc, char** argv, const std::map<std::string, std::string>& defaults, const char* usage) : values_(defaults) {
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (name == "--help" || name == "-h" || !name.starts_with("--") || !values_.contains(name.substr(2))) {
        std::fputs(usage, name == "--help" || name == "-h" ? stdout : stderr);
        std::exit(name == "--help" || name == "-h" ? 0 : 2);
      }
      if (values_[name.substr(2)] == "false" || values_[name.substr(2)] == "true") {
        values_[name.substr(2)] = "true";  // a switch
        continue;
      }
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name.c_str());
        std::exit(2);
      }
      values_[name.substr(2)] = argv[++i];
      given_[name.substr(2)].push_back(argv[i]);
    }
  }
  const std::string& text(const std::string& name) const { return values_.at(name); }
  double number(const std::string& name) const { return std::atof(values_.at(name).c_str()); }
  bool flag(const std::string& name) const { return values_.at(name) == "true"; }
  // Every value of a flag that may be repeated, each split at commas; the default when not given.
  std::vector<std::string> list(const std::string& name) const {
    std::vector<std::string> out;
    const auto found = given_.find(name);
    for (const auto& value : found == given_.end() ? std::vector<std::string>{values_.at(name)} : found->second)
      for (std::size_t at = 0; at <= value.size();) {
        const auto comma = std::min(value.find(',', at), value.size());
        if (comma > at) out.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> given_;
};

}  // namespace tarvik::tools
