// The three log channels: the service logger (stdout, text or JSON, built once at start-up),
// the fallback logger and the plain logger (both process-wide, stderr). Thread rule: every
// channel may be used from any thread; an entry is formatted outside the channel's lock and
// written with one write() inside it, so lines never interleave.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/source_location.h"
#include "log/value.h"

namespace pelorn::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class Output { kText, kJson };

// "debug", "info", "warn", "error" exactly; anything else is info.
Level ToLevel(std::string_view level);
// "json" exactly; anything else is text.
Output ToOutput(std::string_view output);
Level GetLevel();    // ToLevel(LOG_LEVEL)
Output GetOutput();  // ToOutput(LOG_OUTPUT)
std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Attr {
  std::string_view key;
  Value value;
};

// A message text together with the position of the logging call, captured implicitly.
struct Message {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Message(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  SourceLocation loc;
};

// Receives one whole formatted entry (line feed included). Called under the channel's lock.
using WriteFn = std::function<void(std::string_view)>;

class PlainLogger;

class Logger {
 public:
  enum class Format { kText, kJson, kFallback };

  // The service logger: threshold `level`, `output` format, writes to standard output.
  static std::unique_ptr<Logger> New(Level level, Output output);
  // Writes through `write` (tests); `format` kFallback ignores `level` below info.
  Logger(Level level, Format format, WriteFn write);
  virtual ~Logger() = default;

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const { return static_cast<int>(level) >= threshold_; }

  // Attributes are given as alternating keys and values, or as ready-made Attr.
  template <class... A>
  void Debug(Message m, const A&... a) { log(Level::kDebug, m, a...); }
  template <class... A>
  void Info(Message m, const A&... a) { log(Level::kInfo, m, a...); }
  template <class... A>
  void Warn(Message m, const A&... a) { log(Level::kWarn, m, a...); }
  template <class... A>
  void Error(Message m, const A&... a) { log(Level::kError, m, a...); }

  // Formats and writes one entry; callers have checked Enabled(). A logger that passes entries
  // on (RepeatLimiter) overrides it.
  virtual void Write(Level level, const SourceLocation& loc, std::string_view msg,
                     std::span<const Attr> attrs);

 protected:
  // The threshold and format of `like`, writing nowhere: for a logger that overrides Write and
  // hands entries to `like`, so that a disabled entry still costs only the comparison.
  struct SameAs {
    const Logger& like;
  };
  explicit Logger(SameAs same);

 private:
  template <class... A>
  void log(Level level, const Message& m, const A&... a) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      Write(level, m.loc, m.text, {});
    } else {
      Attr attrs[sizeof...(A)];
      std::size_t n = 0;
      collect(attrs, n, a...);
      Write(level, m.loc, m.text, std::span<const Attr>(attrs, n));
    }
  }

  static void collect(Attr*, std::size_t&) {}
  template <class First, class... Rest>
  static void collect(Attr* out, std::size_t& n, const First& first, const Rest&... rest) {
    if constexpr (std::is_same_v<First, Attr>) {
      out[n++] = first;
      collect(out, n, rest...);
    } else {
      static_assert(sizeof...(Rest) > 0, "a key without a value");
      collectPair(out, n, first, rest...);
    }
  }
  template <class Key, class Val, class... Rest>
  static void collectPair(Attr* out, std::size_t& n, const Key& key, const Val& val,
                          const Rest&... rest) {
    out[n++] = Attr{std::string_view(key), Value(val)};
    collect(out, n, rest...);
  }

  const int threshold_;
  const Format format_;
  WriteFn write_;
  std::mutex mu_;
};

// Date-and-time-prefixed lines on standard error ("2024/09/16 14:52:59 text").
class PlainLogger {
 public:
  explicit PlainLogger(WriteFn write);
  // Adds a line feed when `text` does not end in one.
  void Print(std::string_view text);
  // Print, then exit the process with status 1.
  [[noreturn]] void Fatal(std::string_view text);
  // Writes an already formatted line under this channel's lock (the fallback logger's path).
  void WriteRaw(std::string_view line);

 private:
  WriteFn write_;
  std::mutex mu_;
};

// Process-wide channels on standard error; the fallback logger writes through Plain()'s lock.
PlainLogger& Plain();
Logger& Fallback();

}  // namespace pelorn::log
