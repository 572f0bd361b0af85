// Log output kept in memory for the tests to read: a service logger that writes into it, and a
// writer for further channels (another level, the plain logger) that share it. Filled from any
// thread while a test reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "log/logger.h"

namespace pelorn::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Logger::Format format = log::Logger::Format::kText,
                      log::Level level = log::Level::kDebug);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Writes into this capture; lives as long as it does.
  log::Logger& Logger() { return logger_; }
  // Appends each entry it is handed; valid while this capture lives.
  log::WriteFn Writer();

  // Every entry as the channel handed it over, final newline included, in order.
  std::vector<std::string> Lines() const;
  // Everything written, as one text, to look for what must never appear.
  std::string Raw() const;
  // The JSON entries parsed; an entry that is not JSON fails the parse.
  std::vector<boost::json::object> Entries() const;

  // The entries whose message is `msg`, in either format.
  std::vector<std::string> WithMsg(std::string_view msg) const;
  std::size_t CountMsg(std::string_view msg) const { return WithMsg(msg).size(); }
  // The first JSON entry whose message is `msg`.
  std::optional<boost::json::object> Find(std::string_view msg) const;
  // The message of each entry, in order.
  std::vector<std::string> Messages() const;
  // Polls until an entry with message `msg` arrives; false when `timeout` passes first.
  bool WaitFor(std::string_view msg, std::chrono::milliseconds timeout) const;

  // The entries that contain every one of `parts`, or `part`.
  std::vector<std::string> With(std::initializer_list<std::string_view> parts) const;
  std::vector<std::string> With(std::string_view part) const { return With({part}); }
  std::size_t Count(std::string_view part) const { return With({part}).size(); }

  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  log::Logger logger_;
};

// The string member `key` of a JSON entry, "" when it is absent or not a string.
std::string Str(const boost::json::object& entry, std::string_view key);

}  // namespace pelorn::testing
