// Create events per second through POST /api/event/vm/create: two instances of build/pelorn on
// one PostgreSQL database (a throw-away server of the benchmark's own, on loopback) beside one
// instance on its SQLite file, in alternating slices of the same run so that what else the
// machine does weighs on both alike. 64 keep-alive connections per slice (spread over the two
// instances on PostgreSQL), plain HTTP, LOG_LEVEL=info, no vCenter allowed; each event an id of
// its own. Prints both rates, their ratio and the rows each database holds after. Not a test: it
// prints figures. Arguments: [events per run and store] (default 50000) [rounds] (default 1).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "db/pg/conn.h"
#include "db/pg/url.h"
#include "keepalive_client.h"
#include "perf_support.h"
#include "support/pg_server.h"
#include "support/process.h"

namespace {

using namespace pelorn;
using namespace std::chrono_literals;

constexpr long kSlices = 10;

// The Events rows of the database at `url`, -1 when it cannot be read.
long pgEvents(const std::string& url) {
  auto parsed = db::pg::ParseDatabaseUrl(url);
  if (!parsed) return -1;
  auto conn = db::pg::Conn::Open(*parsed);
  if (!conn) return -1;
  auto rows = (*conn)->Exec(R"(SELECT count(*) FROM "Events")");
  if (!rows) return -1;
  auto n = rows->Int64(0, 0);
  return n ? static_cast<long>(*n) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::max(1L, std::atol(argv[1])) : 50000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const bench::ServiceDir dir("instances_bench");
  if (!dir.Prepare()) return 1;
  testing::PgServer pg;
  const std::string url = pg.Url();

  const bench::CreateSample create = bench::CutCreateSample(PELORN_SOURCE_DIR);
  const std::string& before = create.before;
  const std::string& after = create.after;

  std::cout << "instances_bench: " << total << " create events per round and store in "
            << kSlices << " alternating slices, " << bench::kConnections
            << " keep-alive connections, plain HTTP, on " << bench::Machine() << "\n";
  const unsigned short file_port = testing::FreePort();
  const std::vector<unsigned short> server_ports = {testing::FreePort(), testing::FreePort()};
  auto on_file = dir.Start(file_port, false);
  if (!on_file) return 1;
  std::vector<std::unique_ptr<testing::Process>> on_server;
  for (const unsigned short port : server_ports) {
    on_server.push_back(dir.Start(port, false, 60s, "info", {{"DATABASE_URL", url}}));
    if (!on_server.back()) return 1;
  }
  const auto event = [&](std::string_view prefix) {
    return [&, prefix](int c, long i) {
      return before + std::string(prefix) + std::to_string(c) + "-" + std::to_string(i) + after;
    };
  };
  for (int round = 1; round <= rounds; ++round) {
    bench::Tally file;
    bench::Tally server;
    const long base = (round - 1) * total;
    for (long slice = 0; slice < kSlices; ++slice) {
      const long first = base + slice * total / kSlices;
      const long n = base + (slice + 1) * total / kSlices - first;
      bench::postSlice({file_port}, "/api/event/vm/create", "application/json", first, n,
                       event("file-"), file);
      bench::postSlice(server_ports, "/api/event/vm/create", "application/json", first, n,
                       event("server-"), server);
    }
    const double file_rate = file.requests / file.seconds;
    const double server_rate = server.requests / server.seconds;
    std::printf(
        "round %d: one instance on SQLite %.0f/s (%ld requests, %ld not 2xx); two instances on "
        "PostgreSQL %.0f/s (%ld requests, %ld not 2xx): %.2fx; PostgreSQL holds %ld Events rows\n",
        round, file_rate, file.requests, file.failed, server_rate, server.requests, server.failed,
        server_rate / file_rate, pgEvents(url));
  }
  // What the instances said of the requests they did not take, for a run that had any.
  for (auto& p : on_server) {
    std::istringstream lines(p->Stdout() + p->Stderr());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("level=ERROR") != std::string::npos) std::cout << "  " << line << "\n";
    }
  }
  bool stopped = bench::ServiceDir::Stop(*on_file);
  for (auto& p : on_server) stopped = bench::ServiceDir::Stop(*p) && stopped;
  return stopped ? 0 : 1;
}
