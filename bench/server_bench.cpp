// Requests per second for GET / with keep-alive over plain HTTP and over TLS, measured with
// wrk against an in-process server whose handler only writes a short text. Not a test: it
// prints figures. Arguments: [seconds per run] [connections] (default 5 and 64).
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>

#include <stdlib.h>
#include <sys/wait.h>

#include "log/logger.h"
#include "server/server.h"
#include "bench_util.h"

namespace {

void runWrk(const std::string& label, const std::string& url, int seconds, int connections) {
  const std::string out = pelorn::bench::Shell("wrk -t4 -c" + std::to_string(connections) + " -d" +
                                std::to_string(seconds) + "s " + url);
  std::smatch m;
  const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  // wrk prints these lines only when something went wrong. The search stops at the first match, so
  // if both are present just the earlier one is shown.
  const std::regex errors(R"(Non-2xx or 3xx responses: (\d+)|Socket errors: [^\n]*)");
  if (std::regex_search(out, m, rps)) {
    std::cout << label << ": " << m[1] << " requests/s (" << connections << " connections, "
              << seconds << " s)";
    std::smatch e;
    if (std::regex_search(out, e, errors)) std::cout << " [" << e[0] << "]";
    std::cout << "\n";
  } else {
    std::cout << label << ": wrk failed:\n" << out << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  // wrk wants at least one connection per thread and runWrk asks for four threads, so this
  // argument has to be 4 or more.
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;

  std::string dir = (std::filesystem::temp_directory_path() / "pelorn-bench-XXXXXX").string();
  // mkdtemp writes the unique name over the X characters in place, so dir holds the real path from
  // here on.
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/privkey.pem";
  // -nodes leaves the key unencrypted, so it can be loaded without a passphrase.
  pelorn::bench::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
        " -out " + cert);

  // The sink drops every line, so writing logs does not weigh on the figures.
  pelorn::log::Logger logger(pelorn::log::Level::kInfo, pelorn::log::Logger::Format::kText,
                             [](std::string_view) {});
  const auto handler = [](pelorn::http::ResponseWriter& w, const pelorn::http::Request&) {
    w.Write("hello\n");
  };

  for (const bool tls : {false, true}) {
    // Port 0 lets the kernel choose a free port, which is known only once the server listens;
    // hence WaitListening after Start, with 0 taken as failure.
    pelorn::server::Server s(
        logger, [] { return pelorn::Ok(); }, [] {}, "127.0.0.1:0",
        {.handler = handler,
         .disable_tls = !tls,
         .tls_cert_filename = cert,
         .tls_key_filename = key});
    s.Start();
    const unsigned short port = s.WaitListening();
    if (port == 0) {
      std::cerr << "server did not start\n";
      return 1;
    }
    const std::string url =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";
    runWrk(tls ? "GET / over TLS  " : "GET / plain HTTP", url, seconds, connections);
    // runWrk returns only after wrk has ended, so its load is over when the server stops, and the
    // next mode gets a new server.
    s.Shutdown();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
