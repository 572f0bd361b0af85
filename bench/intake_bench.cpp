// Create-event requests per second through the real service (build/pelorn with LOG_LEVEL=info),
// over plain HTTP and over TLS with keep-alive (wrk -t8 -c64 posting a real forwarder payload),
// beside the rate at which the same SQLite file takes the same inserts straight through the
// database handle (CreateEvent, same pragmas, one connection). Beside each rate, the service's
// CPU time (user plus system, all threads) over the measured window per request, and in cores:
// a rate is only as good as what it costs. Not a test: it prints figures.
// Arguments: [seconds per run] (default 10).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include <sqlite3.h>
#include <stdlib.h>

#include "base/context.h"
#include "db/database.h"
#include "db/local.h"
#include "log/logger.h"
#include "perf_support.h"
#include "support/process.h"

namespace {

using namespace pelorn;

// Rows in Events, read with a connection of our own; -1 when the file cannot be read.
long countEvents(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM Events", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

long firstNumber(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::stol(m[1]) : 0;
}

// Starts the service in `dir`, runs wrk against the create route, stops it with SIGINT.
double runService(const std::string& label, const bench::ServiceDir& dir, bool tls,
                  const std::filesystem::path& body, int seconds) {
  const unsigned short port = testing::FreePort();
  auto service = dir.Start(port, tls);
  if (!service) return 0;
  const std::string url = std::string(tls ? "https" : "http") +
                          "://127.0.0.1:" + std::to_string(port) + "/api/event/vm/create";
  const long rows_before = countEvents(dir.Path() / "db.sqlite3");
  const double cpu_before = bench::CpuSeconds(service->pid());
  const auto start = std::chrono::steady_clock::now();
  const std::string out =
      bench::Shell("INTAKE_BODY=" + body.string() + " wrk --latency -t8 -c64 -d" +
                   std::to_string(seconds) + "s -s " INTAKE_LUA " " + url);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = bench::CpuSeconds(service->pid()) - cpu_before;
  const long requests = firstNumber(out, R"((\d+) requests in)");
  std::smatch m;
  double rate = 0;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    rate = std::stod(m[1]);
    std::cout << label << ": " << m[1] << " requests/s";
    if (requests > 0) {
      std::ostringstream figures;
      figures << std::fixed << std::setprecision(1) << ", cpu "
              << 1e6 * cpu / static_cast<double>(requests) << " us/request (" << cpu / wall
              << " cores)";
      std::cout << figures.str();
    }
    std::smatch lat;
    if (std::regex_search(out, lat, std::regex(R"(Latency\s+(\S+))"))) {
      std::cout << ", mean latency " << lat[1];
    }
    if (std::regex_search(out, lat, std::regex(R"(99%\s+(\S+))"))) {
      std::cout << ", p99 " << lat[1];
    }
    std::smatch e;
    if (std::regex_search(out, e,
                          std::regex(R"(Non-2xx or 3xx responses: \d+|Socket errors: [^\n]*)"))) {
      std::cout << " [" << e[0] << "]";
    }
    std::cout << "\n";
  } else {
    std::cout << label << ": wrk failed:\n" << out << "\n";
  }
  bench::ServiceDir::Stop(*service);
  // Requests still open when wrk stops may be stored without being counted, never the reverse.
  const long answered = requests - firstNumber(out, R"(Non-2xx or 3xx responses: (\d+))");
  const long stored = countEvents(dir.Path() / "db.sqlite3") - rows_before;
  std::cout << label << ": " << answered << " answered 200, " << stored << " rows stored, "
            << std::max(0L, answered - stored) << " answered but not stored\n";
  return rate;
}

// The same inserts straight through the database handle on the service's file.
double runDirect(const std::filesystem::path& file, int seconds) {
  log::Logger logger(log::Level::kInfo, log::Logger::Format::kText, [](std::string_view) {});
  auto db = db::New(logger, file.string());
  if (!db) {
    std::cout << "direct: " << db.error().Text() << "\n";
    return 0;
  }
  // The service bounds SQLite's heap; the ceiling is measured without that bound, so that the
  // bound's cost shows on the service's side of the comparison.
  sqlite3_soft_heap_limit64(0);
  queries::CreateEventParams params;
  params.CloudId = "08179137-b8e0-4973-b05f-8f212bf5003b";
  params.Source = "https://10.0.0.1:443/sdk";
  params.EventTime = {1581456594, true};
  params.ChainId = "9895";
  params.VmId = {"vm-56", true};
  params.VmName = {"WIN2019-4", true};
  params.EventKey = {"9902", true};
  params.DatacenterId = {"datacenter-2", true};
  params.DatacenterName = {"testDC", true};
  params.ComputeResourceId = {"domain-c7", true};
  params.ComputeResourceName = {"cls", true};
  params.UserName = {"VSPHERE.LOCAL\\Administrator", true};
  const Context ctx = Context::Background();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  long n = 0;
  for (; std::chrono::steady_clock::now() < end; ++n) {
    if (auto row = (*db)->Queries().CreateEvent(ctx, params); !row) {
      std::cout << "direct: " << row.error().Text() << "\n";
      return 0;
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "direct CreateEvent on the same file: " << static_cast<long>(n / elapsed)
            << " inserts/s (" << n << " in " << elapsed << " s, one connection)\n";
  (void)(*db)->Close();
  return n / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const bench::ServiceDir dir("intake_bench");
  const std::filesystem::path body = dir.Path() / "body.json";
  bench::WriteFile(
      body, "{\"cloudEvent\": " +
                bench::ReadFile(std::filesystem::path(PELORN_SOURCE_DIR) /
                                "fuzz/corpus/decode/VmDeployedEvent.veba-cbc-slack-pr.json") +
                "}");
  std::cout << "intake_bench: POST /api/event/vm/create, " << bench::ReadFile(body).size()
            << "-byte body, wrk -t8 -c64, " << seconds << " s per run\n";

  const double plain = runService("plain HTTP", dir, false, body, seconds);
  const double tls = runService("TLS", dir, true, body, seconds);
  const double ceiling = runDirect(dir.Path() / "db.sqlite3", seconds);
  if (ceiling > 0) {
    std::printf("of that ceiling: plain HTTP %.0f%% (goal 80%%), TLS %.0f%% (goal 70%%)\n",
                100 * plain / ceiling, 100 * tls / ceiling);
  }
  return 0;
}
