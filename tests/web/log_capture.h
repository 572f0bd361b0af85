// A service logger in JSON format whose lines are kept for inspection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "log/logger.h"

namespace pelorn::testing {

class LogCapture {
 public:
  // The callback holds this, so the object must stay where it was built.
  explicit LogCapture(log::Level level)
      : logger_(level, log::Logger::Format::kJson, [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}

  log::Logger& logger() { return logger_; }
  // Returns a copy, so the caller can read it without the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<boost::json::object> Entries() {
    std::vector<boost::json::object> out;
    for (const auto& l : Lines()) out.push_back(boost::json::parse(l).as_object());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last, so it is built after the mutex and the lines its callback uses, and destroyed
  // before them.
  log::Logger logger_;
};

}  // namespace pelorn::testing
