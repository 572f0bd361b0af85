// The real service on a PostgreSQL database (DATABASE_URL): one instance end to end, two
// instances sharing the database and the event job, and both riding out the server going away
// and coming back. Every server, simulator and service runs on 127.0.0.1 only.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "db/pg/conn.h"
#include "db/pg/url.h"
#include "support/pg_server.h"
#include "support/process.h"
#include "support/test_support.h"
#include "support/vcsim.h"

namespace pelorn::testing {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;  // 0: no answer (refused, reset, or none within the client's time-out)
  std::string body;
};

// One HTTP/1.1 exchange on a connection of its own, closed after it; safe from any thread.
Reply exchange(unsigned short port, const std::string& method, const std::string& path,
               const std::string& body = "") {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  // A service that hangs shows as status 0 after this, instead of a test that never ends.
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  const std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  const std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  std::string lower;
  for (const char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") == std::string::npos) {
    reply.body = std::move(rest);
    return reply;
  }
  for (std::size_t at = 0;;) {
    const auto eol = rest.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    reply.body += rest.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return reply;
}

// One instance of the service on `database_url`, plain HTTP on a port of its own, with the
// event job asking `sim` (when given) every `interval`.
class Service {
 public:
  Service(const std::string& database_url, const Vcsim* sim, const std::string& interval = "1s") {
    WriteFile(dir_.path() / ".env", "# settings come from the environment\n");
    port_ = FreePort();
    ProcessOptions o;
    o.exe = BinaryDir() / "pelorn";
    o.cwd = dir_.path();
    o.unset = {"API_TOKEN",         "TLS_CERT_FILE",      "TLS_KEY_FILE",
               "LOG_OUTPUT",        "VCENTER_CA_FILE",    "VCENTER_CREDENTIALS_FILE",
               "DATABASE_READ_URL", "RECONCILE_INTERVAL", "VCENTER_ALLOWED_HOSTS"};
    o.env = {{"BIND_IP", "127.0.0.1"},        {"BIND_PORT", std::to_string(port_)},
             {"BIND_DISABLE_TLS", "true"},    {"LOG_LEVEL", "debug"},
             {"DATABASE_URL", database_url},  {"VCENTER_POLLING_SECONDS", interval},
             {"VCENTER_SETTLE_SECONDS", "1"}, {"VCENTER_USERNAME", "user"},
             {"VCENTER_PASSWORD", "pass"},    {"VCENTER_INSECURE", "false"}};
    if (sim != nullptr) o.env["VCENTER_ALLOWED_HOSTS"] = "http://" + sim->HostPort();
    o.stdout_path = dir_.path() / "stdout.txt";
    o.stderr_path = dir_.path() / "stderr.txt";
    process_ = std::make_unique<Process>(o);
  }
  ~Service() {
    if (process_->Signal(SIGINT)) (void)process_->Wait(30s);
  }

  // Whether it answers /healthz within a minute.
  bool WaitServing() {
    return Eventually([&] { return Get("/healthz").status == 200 || !process_->Running(); }, 60s) &&
           process_->Running();
  }
  Reply Post(const std::string& body) {
    return exchange(port_, "POST", "/api/event/vm/create", body);
  }
  Reply Get(const std::string& path) { return exchange(port_, "GET", path); }
  std::string Log() { return process_->Stdout() + process_->Stderr(); }
  // How many event runs it started so far (a turn another instance held is not one).
  std::size_t Runs() {
    const std::string out = process_->Stdout();
    std::size_t n = 0;
    for (auto at = out.find("Started Events processing"); at != std::string::npos;
         at = out.find("Started Events processing", at + 1)) {
      ++n;
    }
    return n;
  }
  Process& Proc() { return *process_; }

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Process> process_;
};

// The test's own view of the database, through libpq.
class Sql {
 public:
  explicit Sql(const std::string& url) : url_(*db::pg::ParseDatabaseUrl(url)) {}
  // Every row of `sql`, its values joined by '|'; empty (and a failure) when it fails.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    auto conn = db::pg::Conn::Open(url_);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    if (!conn) return out;
    auto rows = (*conn)->Exec(sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    if (!rows) return out;
    for (int r = 0; r < rows->Count(); ++r) {
      std::string line;
      for (int c = 0; c < rows->Columns(); ++c) {
        if (c > 0) line += '|';
        line += rows->IsNull(r, c) ? "NULL" : std::string(rows->Text(r, c));
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  int64_t Int(const std::string& sql) {
    const auto rows = Rows(sql);
    return rows.size() == 1 ? std::stoll(rows[0]) : -1;
  }

 private:
  db::pg::DatabaseUrl url_;
};

std::unique_ptr<PgServer> startServer() {
  try {
    return std::make_unique<PgServer>();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return nullptr;
  }
}

// The VMs of the simulator that a create event can name (the simulator makes no templates
// unless asked).
std::vector<const VcsimVm*> vmsOf(const Vcsim& sim) {
  std::vector<const VcsimVm*> out;
  for (const auto& vm : sim.Vms()) out.push_back(&vm);
  return out;
}

// One instance end to end: create events stored (a repeat answered as the first, stored once),
// the job writes each VM's row from the simulator, and the read route shows them.
TEST(PostgresService, OneInstanceStoresProcessesAndShowsEvents) {
  auto pg = startServer();
  ASSERT_NE(pg, nullptr);
  auto sim = Vcsim::Start({"-vm=1"});
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  Service service(pg->Url(), sim->get());
  ASSERT_TRUE(service.WaitServing()) << service.Log();
  EXPECT_EQ(service.Get("/readyz").status, 200) << service.Log();

  const auto vms = vmsOf(**sim);
  ASSERT_GE(vms.size(), 2u);
  const std::string first = CreatedEvent(*vms[0], "pg-one-a", (*sim)->Url());
  const Reply stored = service.Post(first);
  ASSERT_EQ(stored.status, 200) << stored.body << service.Log();
  EXPECT_TRUE(stored.body.starts_with("Create Request : ")) << stored.body;
  const Reply repeated = service.Post(first);
  EXPECT_EQ(repeated.status, 200);
  EXPECT_EQ(repeated.body, stored.body);
  ASSERT_EQ(service.Post(CreatedEvent(*vms[1], "pg-one-b", (*sim)->Url())).status, 200);

  Sql sql(pg->Url());
  EXPECT_EQ(sql.Rows(R"(SELECT "CloudId" FROM "Events" ORDER BY "CloudId")"),
            (std::vector<std::string>{"pg-one-a", "pg-one-b"}));
  ASSERT_TRUE(Eventually(
      [&] { return sql.Int(R"(SELECT count(*) FROM "Events" WHERE "Processed" = 1)") == 2; }, 90s))
      << service.Log();
  EXPECT_EQ(
      sql.Rows(
          R"(SELECT "CloudId", "VmId", "Name", "Vcenter" FROM "Inventory" ORDER BY "CloudId")"),
      (std::vector<std::string>{
          "pg-one-a|" + vms[0]->moref + "|" + vms[0]->name + "|" + (*sim)->Url(),
          "pg-one-b|" + vms[1]->moref + "|" + vms[1]->name + "|" + (*sim)->Url()}));

  const Reply listed = service.Get("/api/inventory");
  ASSERT_EQ(listed.status, 200) << listed.body;
  for (const auto* vm : {vms[0], vms[1]}) {
    EXPECT_NE(listed.body.find("\"" + vm->moref + "\""), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find("\"" + vm->name + "\""), std::string::npos) << listed.body;
  }
  EXPECT_EQ(service.Get("/readyz").status, 200);
}

// Two instances on one database, both with the job: events split over them, some delivered to
// both at once, are stored once each and processed once each, and both show the same inventory.
TEST(PostgresService, TwoInstancesShareEventsAndTheJob) {
  auto pg = startServer();
  ASSERT_NE(pg, nullptr);
  auto sim = Vcsim::Start({"-vm=4"});
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  // Started together: both migrate the fresh database at the same time.
  Service a(pg->Url(), sim->get());
  Service b(pg->Url(), sim->get());
  ASSERT_TRUE(a.WaitServing()) << a.Log();
  ASSERT_TRUE(b.WaitServing()) << b.Log();
  Service* both[] = {&a, &b};

  const auto vms = vmsOf(**sim);
  ASSERT_GE(vms.size(), 6u);
  std::vector<std::string> events;
  for (const auto* vm : vms)
    events.push_back(CreatedEvent(*vm, "pg-two-" + vm->moref, (*sim)->Url()));

  std::mutex mu;
  std::vector<std::string> failures;
  // Every answer's body by event: a repeated delivery, to either instance, is answered as the
  // first one was.
  std::map<std::size_t, std::set<std::string>> answers;
  const auto post = [&](Service& s, std::size_t i) {
    const Reply r = s.Post(events[i]);
    std::lock_guard lock(mu);
    if (r.status != 200) failures.push_back(std::to_string(r.status) + " " + r.body);
    answers[i].insert(r.body);
  };
  // The last few VMs' events come to both instances at the same moment only, the others to
  // one of them first and then to both at once, every second one: one instance may find the
  // other's row only as it commits.
  const std::size_t split = events.size() - 3;
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < split; ++i) {
    senders.emplace_back([&, i] { post(*both[i % 2], i); });
  }
  for (auto& t : senders) t.join();
  senders.clear();
  std::vector<std::size_t> twice;
  for (std::size_t i = 0; i < split; i += 2) twice.push_back(i);
  for (std::size_t i = split; i < events.size(); ++i) twice.push_back(i);
  for (const std::size_t i : twice) {
    auto go = std::make_shared<std::latch>(2);
    for (Service* s : both) {
      senders.emplace_back([&, s, i, go] {
        go->arrive_and_wait();
        post(*s, i);
      });
    }
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(failures.empty()) << failures.front();
  for (const auto& [i, bodies] : answers) {
    EXPECT_EQ(bodies.size(), 1u) << "event " << i << " answered differently";
  }

  Sql sql(pg->Url());
  ASSERT_TRUE(Eventually(
      [&] {
        return sql.Int(R"(SELECT count(*) FROM "Events" WHERE "Processed" = 0)") == 0 &&
               sql.Int(R"(SELECT count(*) FROM "Events")") > 0;
      },
      120s))
      << a.Log() << b.Log();
  // A few more runs between them: none may take an event again.
  const std::size_t runs = a.Runs() + b.Runs();
  ASSERT_TRUE(Eventually([&] { return a.Runs() + b.Runs() >= runs + 4; }, 60s))
      << a.Log() << b.Log();

  std::vector<std::string> want_events;
  std::vector<std::string> want_vms;
  for (const auto* vm : vms) {
    want_events.push_back("pg-two-" + vm->moref + "|1");
    want_vms.push_back(vm->moref + "|1");
  }
  std::sort(want_events.begin(), want_events.end());
  std::sort(want_vms.begin(), want_vms.end());
  EXPECT_EQ(
      sql.Rows(R"(SELECT "CloudId", count(*) FROM "Events" GROUP BY "CloudId" ORDER BY "CloudId")"),
      want_events);
  EXPECT_EQ(sql.Rows(R"(SELECT "VmId", count(*) FROM "Inventory" GROUP BY "VmId" ORDER BY "VmId")"),
            want_vms);
  EXPECT_EQ(sql.Rows(R"(SELECT "VmId", count(*) FROM "Ledger" WHERE "Kind" = 'create')"
                     R"( GROUP BY "VmId" ORDER BY "VmId")"),
            want_vms);
  // Each create entry names the event its row came from.
  EXPECT_EQ(sql.Int(R"(SELECT count(*) FROM "Ledger" l JOIN "Events" e ON e."Eid" = l."EventId")"
                    R"( JOIN "Inventory" i ON i."Iid" = l."InventoryId" WHERE l."Kind" = 'create')"
                    R"( AND e."CloudId" = i."CloudId")"),
            static_cast<int64_t>(vms.size()));

  const Reply listed_a = a.Get("/api/inventory");
  const Reply listed_b = b.Get("/api/inventory");
  ASSERT_EQ(listed_a.status, 200) << listed_a.body;
  ASSERT_EQ(listed_b.status, 200) << listed_b.body;
  EXPECT_EQ(listed_a.body, listed_b.body);
  for (const auto* vm : vms) {
    EXPECT_NE(listed_a.body.find("\"" + vm->moref + "\""), std::string::npos) << listed_a.body;
  }
}

// The server stopped under a steady stream of creates to two instances and started again:
// nothing answered 200 is lost, the outage is answered 503 (not 500, not silence), and both
// instances take new events again by themselves.
TEST(PostgresService, InstancesRideOutTheServerGoingAway) {
  auto pg = startServer();
  ASSERT_NE(pg, nullptr);
  // No vCenter is allowed: the events stay pending, and the job still runs against the database.
  Service a(pg->Url(), nullptr);
  Service b(pg->Url(), nullptr);
  ASSERT_TRUE(a.WaitServing()) << a.Log();
  ASSERT_TRUE(b.WaitServing()) << b.Log();
  Service* both[] = {&a, &b};
  VcsimVm vm;
  vm.moref = "vm-out";
  vm.name = "outage";
  vm.datacenter = "datacenter-2";
  vm.datacenter_name = "DC0";
  vm.cluster = "C0";
  const std::string source = "https://vc-outage.invalid/sdk";

  enum class Phase { kUp, kDown, kBack };
  std::atomic<Phase> phase{Phase::kUp};
  struct Sent {
    std::string id;
    Phase phase;
    int status;
    std::string body;
  };
  std::mutex mu;
  std::vector<Sent> sent;
  std::atomic<bool> stop{false};
  std::atomic<int> down_503{0};
  // Bounded: at most this many posts, a few dozen a second.
  constexpr int kMaxPosts = 1500;
  std::thread sender([&] {
    for (int n = 0; n < kMaxPosts && !stop; ++n) {
      const std::string id = "pg-out-" + std::to_string(n);
      const Phase before = phase;
      const Reply r = both[n % 2]->Post(CreatedEvent(vm, id, source));
      const Phase after = phase;
      if (before == Phase::kDown && after == Phase::kDown && r.status == 503) ++down_503;
      std::lock_guard lock(mu);
      sent.push_back({id, before == after ? before : Phase::kBack, r.status, r.body});
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto count200 = [&] {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& s : sent) n += s.status == 200;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return count200() >= 20; }, 60s)) << a.Log() << b.Log();

  pg->Stop();
  phase = Phase::kDown;
  // Down for a couple of seconds, with posts to both instances answered meanwhile.
  const bool refused = Eventually([&] { return down_503 >= 4; }, 30s);
  std::this_thread::sleep_for(2s);
  std::vector<int> ready_down;
  std::vector<std::string> list_down;
  for (Service* s : both) {
    ready_down.push_back(s->Get("/readyz").status);
    const Reply listed = s->Get("/api/inventory");
    list_down.push_back(std::to_string(listed.status) + " " + listed.body);
  }
  // Before the start: the server takes connections before pg_ctl sees it up.
  phase = Phase::kBack;
  pg->Start();

  // Both take new events again, without a restart.
  std::vector<bool> recovered;
  for (Service* s : both) {
    // New deliveries each, not repeats of the other instance's.
    const std::string prefix = "pg-back-" + std::to_string(recovered.size()) + "-";
    int n = 0;
    recovered.push_back(Eventually(
        [&] {
          return s->Post(CreatedEvent(vm, prefix + std::to_string(++n), source)).status == 200;
        },
        60s));
  }
  // The job takes its turns again too: its lock lived on a connection the outage broke.
  const std::size_t runs = a.Runs() + b.Runs();
  const bool job_back = Eventually([&] { return a.Runs() + b.Runs() >= runs + 2; }, 60s);
  const int before_stop = count200();
  Eventually([&] { return count200() >= before_stop + 10; }, 30s);
  stop = true;
  sender.join();

  EXPECT_TRUE(refused) << "no post was refused while the server was down";
  EXPECT_EQ(ready_down, (std::vector<int>{503, 503}));
  const std::string unreachable = "503 {\"error\":\"database unreachable, retry later\"}\n";
  EXPECT_EQ(list_down, (std::vector<std::string>{unreachable, unreachable}));
  EXPECT_EQ(recovered, (std::vector<bool>{true, true})) << a.Log() << b.Log();
  EXPECT_TRUE(job_back) << a.Log() << b.Log();
  EXPECT_TRUE(a.Proc().Running());
  EXPECT_TRUE(b.Proc().Running());
  for (Service* s : both) {
    EXPECT_EQ(s->Get("/readyz").status, 200);
    // The read connections come back too.
    const Reply listed = s->Get("/api/inventory");
    EXPECT_EQ(listed.status, 200) << listed.body;
  }

  Sql sql(pg->Url());
  std::set<std::string> stored;
  for (const auto& id : sql.Rows(R"(SELECT "CloudId" FROM "Events")")) stored.insert(id);
  // One line per answer that breaks the rules, so a failure shows them all at once.
  std::string wrong;
  for (const auto& s : sent) {
    if (s.status == 200 && !stored.contains(s.id)) {
      wrong += s.id + " was answered 200 and is not stored\n";
    } else if (s.status != 200 && s.status != 503) {
      wrong += s.id + " answered " + std::to_string(s.status) + ": " + s.body + "\n";
    } else if (s.phase == Phase::kDown && s.status != 503) {
      wrong += s.id + " answered " + std::to_string(s.status) + " while the server was down\n";
    }
  }
  EXPECT_EQ(wrong, "");
  // Stored once each, whatever the outage did to an answer.
  EXPECT_EQ(sql.Int(R"(SELECT count(*) - count(DISTINCT "CloudId") FROM "Events")"), 0);
}

// A restart of the server between two requests, with nothing asked meanwhile: the connections
// the instance kept open from before are dead, and none of them may cost a request its answer.
TEST(PostgresService, QuickServerRestartFailsNoRequest) {
  auto pg = startServer();
  ASSERT_NE(pg, nullptr);
  // The job's one run comes early and then not for an hour: only the test's requests use the
  // connections.
  Service service(pg->Url(), nullptr, "1h");
  ASSERT_TRUE(service.WaitServing()) << service.Log();
  VcsimVm vm;
  vm.moref = "vm-restart";
  vm.name = "restart";
  vm.datacenter = "datacenter-2";
  vm.datacenter_name = "DC0";
  vm.cluster = "C0";
  const std::string source = "https://vc-restart.invalid/sdk";
  // Several at once, so that the instance keeps several connections open, reads too.
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      ok += service.Post(CreatedEvent(vm, "pg-before-" + std::to_string(i), source)).status == 200;
      ok += service.Get("/api/inventory").status == 200;
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(ok, 16) << service.Log();

  pg->Stop();
  pg->Start();

  std::string wrong;
  for (int i = 0; i < 12; ++i) {
    const Reply posted = service.Post(CreatedEvent(vm, "pg-after-" + std::to_string(i), source));
    if (posted.status != 200)
      wrong += "post " + std::to_string(posted.status) + ": " + posted.body + "\n";
    const Reply listed = service.Get("/api/inventory");
    if (listed.status != 200)
      wrong += "list " + std::to_string(listed.status) + ": " + listed.body + "\n";
    const Reply ready = service.Get("/readyz");
    if (ready.status != 200)
      wrong += "readyz " + std::to_string(ready.status) + ": " + ready.body + "\n";
  }
  EXPECT_EQ(wrong, "");
}

// A burst of distinct events to two instances at once: their transactions overlap on the
// server all the time, and every one is still stored and answered 200.
TEST(PostgresService, BurstOnTwoInstancesIsStoredWhole) {
  auto pg = startServer();
  ASSERT_NE(pg, nullptr);
  Service a(pg->Url(), nullptr, "1h");
  Service b(pg->Url(), nullptr, "1h");
  ASSERT_TRUE(a.WaitServing()) << a.Log();
  ASSERT_TRUE(b.WaitServing()) << b.Log();
  Service* both[] = {&a, &b};
  VcsimVm vm;
  vm.moref = "vm-burst";
  vm.name = "burst";
  vm.datacenter = "datacenter-2";
  vm.datacenter_name = "DC0";
  vm.cluster = "C0";
  constexpr int kThreads = 32;
  constexpr int kEach = 4;
  std::mutex mu;
  std::string wrong;
  std::vector<std::thread> clients;
  auto go = std::make_shared<std::latch>(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t, go] {
      go->arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "pg-burst-" + std::to_string(t) + "-" + std::to_string(i);
        const Reply r = both[t % 2]->Post(CreatedEvent(vm, id, "https://vc-burst.invalid/sdk"));
        if (r.status != 200) {
          std::lock_guard lock(mu);
          wrong += id + " " + std::to_string(r.status) + ": " + r.body + "\n";
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, "");
  Sql sql(pg->Url());
  EXPECT_EQ(
      sql.Int(
          R"(SELECT count(DISTINCT "CloudId") FROM "Events" WHERE "CloudId" LIKE 'pg-burst-%')"),
      kThreads * kEach);
}

// An instance killed in the middle of its event run: its turn ends with its connection, and the
// other instance takes the event and writes its row, once.
TEST(PostgresService, KilledInstanceLeavesItsTurnToTheOther) {
  auto pg = startServer();
  ASSERT_NE(pg, nullptr);
  // Each lookup takes seconds, so the run is still at its first event when it is killed.
  auto sim = Vcsim::Start({"-vm=1", "-method-delay", "RetrievePropertiesEx=3000"});
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  auto a = std::make_unique<Service>(pg->Url(), sim->get());
  ASSERT_TRUE(a->WaitServing()) << a->Log();
  const VcsimVm& vm = *vmsOf(**sim).front();
  ASSERT_EQ(a->Post(CreatedEvent(vm, "pg-killed", (*sim)->Url())).status, 200) << a->Log();
  ASSERT_TRUE(a->Proc().WaitForStdout("Checking event", 90s)) << a->Log();

  // Started while the first holds the turn: it waits for it.
  Service b(pg->Url(), sim->get());
  ASSERT_TRUE(b.WaitServing()) << b.Log();
  ASSERT_TRUE(a->Proc().Signal(SIGKILL));
  ASSERT_TRUE(a->Proc().Wait(30s).has_value());

  Sql sql(pg->Url());
  ASSERT_TRUE(Eventually(
      [&] {
        return sql.Int(R"(SELECT "Processed" FROM "Events" WHERE "CloudId" = 'pg-killed')") == 1;
      },
      120s))
      << b.Log();
  EXPECT_EQ(sql.Rows(R"(SELECT "CloudId", "VmId" FROM "Inventory")"),
            (std::vector<std::string>{"pg-killed|" + vm.moref}));
  EXPECT_EQ(sql.Int(R"(SELECT count(*) FROM "Ledger" WHERE "Kind" = 'create')"), 1);
  EXPECT_NE(b.Log().find("inventory row written"), std::string::npos) << b.Log();
}

// The server restarted while the job is in the middle of an event's lookup: the event is still
// written once, by the run that finds the server back.
TEST(PostgresService, ServerRestartDuringAnEventRunLosesNothing) {
  auto pg = startServer();
  ASSERT_NE(pg, nullptr);
  auto sim = Vcsim::Start({"-vm=1", "-method-delay", "RetrievePropertiesEx=2000"});
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  Service service(pg->Url(), sim->get());
  ASSERT_TRUE(service.WaitServing()) << service.Log();
  const auto vms = vmsOf(**sim);
  ASSERT_EQ(service.Post(CreatedEvent(*vms[0], "pg-midrun-a", (*sim)->Url())).status, 200);
  ASSERT_EQ(service.Post(CreatedEvent(*vms[1], "pg-midrun-b", (*sim)->Url())).status, 200);
  ASSERT_TRUE(service.Proc().WaitForStdout("Checking event", 90s)) << service.Log();
  pg->Stop();
  std::this_thread::sleep_for(3s);
  pg->Start();

  Sql sql(pg->Url());
  ASSERT_TRUE(Eventually(
      [&] { return sql.Int(R"(SELECT count(*) FROM "Events" WHERE "Processed" = 1)") == 2; }, 120s))
      << service.Log();
  EXPECT_EQ(
      sql.Rows(R"(SELECT "CloudId", "VmId" FROM "Inventory" ORDER BY "CloudId")"),
      (std::vector<std::string>{"pg-midrun-a|" + vms[0]->moref, "pg-midrun-b|" + vms[1]->moref}));
  EXPECT_EQ(sql.Int(R"(SELECT count(*) FROM "Ledger" WHERE "Kind" = 'create')"), 2);
}

// Stopping an instance while the server is down ends it as usual.
TEST(PostgresService, InterruptWhileTheServerIsDownEndsWithZero) {
  auto pg = startServer();
  ASSERT_NE(pg, nullptr);
  Service service(pg->Url(), nullptr);
  ASSERT_TRUE(service.WaitServing()) << service.Log();
  pg->Stop();
  // A request and a job run meet the outage first.
  EXPECT_EQ(service.Get("/readyz").status, 503);
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(service.Proc().WaitSignalCaught(SIGINT, 10s));
  ASSERT_TRUE(service.Proc().Signal(SIGINT));
  const auto st = service.Proc().Wait(60s);
  ASSERT_TRUE(st.has_value()) << "still running after SIGINT\n" << service.Log();
  EXPECT_TRUE(st->exited) << st->signal;
  EXPECT_EQ(st->code, 0) << service.Log();
}

}  // namespace
}  // namespace pelorn::testing
