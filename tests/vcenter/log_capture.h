// Test helpers of the vcenter tests: a service logger whose JSON entries are kept for
// inspection, and environment settings restored at scope end.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "log/logger.h"

namespace pelorn::vcenter::vctest {

class LogCapture {
 public:
  LogCapture()
      : logger_(log::Level::kDebug, log::Logger::Format::kJson, [this](std::string_view line) {
          std::lock_guard lock(mu_);
          raw_ += line;
          entries_.push_back(boost::json::parse(line).as_object());
        }) {}

  log::Logger& Logger() { return logger_; }

  // The first entry with `msg`, or nullopt.
  std::optional<boost::json::object> Find(std::string_view msg) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.at("msg").as_string() == msg) return e;
    }
    return std::nullopt;
  }
  int Count(std::string_view msg) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : entries_) n += e.at("msg").as_string() == msg;
    return n;
  }
  // Every line as written, to look for text that must never appear.
  std::string Raw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<boost::json::object> entries_;
  std::string raw_;
  log::Logger logger_;
};

inline std::string Str(const boost::json::object& e, std::string_view key) {
  const auto* v = e.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Sets (or, with nullopt, unsets) variables and puts the old values back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  void Set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace pelorn::vcenter::vctest
