// The inventory's read routes and the write routes at size, through the real service
// (build/pelorn, plain HTTP, LOG_LEVEL=info) on a generated file of 100,000 VMs, 1,000,000
// updates and their ledger: one page as of a past moment, the CSV of every row (with the
// service's resident memory while it streams), the summary by cluster, a year's usage by
// folder, then the same reads again once lifecycle changes ("Changes": power toggles, renames,
// migrations) are added to the file; beside each, the same SQL through the sqlite3 command line
// on the same file in the same run. Then modify and delete latency at that size, and the create
// rate alone, with deletes running beside it and with whole-file CSV exports running beside it.
// Not a test: it prints figures beside their goals.
// Arguments: [VMs] [updates] [seconds per create run] (default 100000 1000000 5).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "inventory/items.h"
#include "inventory/summary.h"
#include "inventory/usage_report.h"
#include "inventory_data.h"
#include "perf_support.h"
#include "support/process.h"

namespace {

using namespace pelorn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What an answer's body came to on the wire, and the body itself where it is wanted.
struct received {
  size_t bytes = 0;
  std::string* body = nullptr;
};

size_t countBytes(char* data, size_t size, size_t n, void* sink) {
  auto* r = static_cast<received*>(sink);
  r->bytes += size * n;
  if (r->body != nullptr) r->body->append(data, size * n);
  return size * n;
}

// One kept-alive connection to the service.
class Client {
 public:
  explicit Client(unsigned short port)
      : base_("http://127.0.0.1:" + std::to_string(port)), c_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    // Set by hand, so that curl leaves the body as sent and the count is of compressed bytes.
    gzip_ = curl_slist_append(nullptr, "Accept-Encoding: gzip");
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &received_);
    curl_easy_setopt(c_, CURLOPT_TIMEOUT, 120L);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_slist_free_all(gzip_);
    curl_easy_cleanup(c_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Answer {
    long status = 0;
    size_t bytes = 0;
    double seconds = 0;
  };

  Answer Get(const std::string& target) {
    curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, nullptr);
    return perform(target);
  }
  // With gzip accepted when `gzip`, as a browser asks; the body kept in `body` as it came.
  Answer Fetch(const std::string& target, bool gzip, std::string* body) {
    curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, gzip ? gzip_ : nullptr);
    received_.body = body;
    Answer a = perform(target);
    received_.body = nullptr;
    return a;
  }
  Answer Post(const std::string& target, const std::string& body) {
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    return perform(target);
  }

 private:
  Answer perform(const std::string& target) {
    const std::string url = base_ + target;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    received_.bytes = 0;
    Answer a;
    const auto start = Clock::now();
    if (curl_easy_perform(c_) == CURLE_OK) curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &a.status);
    a.seconds = seconds(start);
    a.bytes = received_.bytes;
    return a;
  }

  std::string base_;
  CURL* c_;
  curl_slist* headers_ = nullptr;
  curl_slist* gzip_ = nullptr;
  received received_;
};

// An argument as the sqlite3 command line's ".parameter set" takes it: an SQL literal, quoted
// for the command's own argument parsing when it is a text.
std::string cliLiteral(const queries::Arg& arg) {
  if (std::holds_alternative<std::nullptr_t>(arg)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&arg)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&arg)) return std::to_string(*d);
  std::string quoted = "\"'";
  for (const char c : std::get<std::string_view>(arg)) quoted += c == '\'' ? "''" : std::string(1, c);
  return quoted + "'\"";
}

// The wall time of `statements` (each with its parameters set first) through the sqlite3
// command line on `file`, their rows thrown away, less the time of the same command with no
// statement: the median of `runs`.
double cliSeconds(const std::filesystem::path& file,
                  const std::vector<const inventory::Statement*>& statements, int runs) {
  const std::filesystem::path script = file.parent_path() / "cli.sql";
  std::string text = ".output /dev/null\n";
  std::string empty = text;
  for (const inventory::Statement* st : statements) {
    text += ".parameter clear\n";
    empty += ".parameter clear\n";
    for (std::size_t i = 0; i < st->Args().size(); ++i) {
      const std::string set =
          ".parameter set ?" + std::to_string(i + 1) + " " + cliLiteral(st->Args()[i]) + "\n";
      text += set;
      empty += set;
    }
    text += st->Text() + ";\n";
  }
  const auto timed = [&](const std::string& input) {
    bench::WriteFile(script, input);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      bench::Shell("sqlite3 -bail -readonly " + file.string() + " < " + script.string());
      times.push_back(seconds(start));
    }
    return median(times);
  };
  const double base = timed(empty);
  return std::max(0.0, timed(text) - base);
}

void compare(const std::string& label, double route, double cli, double goal_seconds) {
  std::printf("%-34s %8.1f ms (goal < %.0f ms)   sqlite3 CLI %8.1f ms   route/CLI %.2fx "
              "(goal <= 1.5x)\n",
              label.c_str(), 1e3 * route, 1e3 * goal_seconds, 1e3 * cli,
              cli > 0 ? route / cli : 0.0);
}

std::string deleteEvent(int64_t vm, int64_t n) {
  return R"({"id":"bench-delete-)" + std::to_string(n) +
         R"(","source":"https://vc0.example.test/sdk","specversion":"1.0","type":"com.vmware.event.router/event","data":{"Key":)" +
         std::to_string(900000 + n) + R"(,"ChainId":1,"CreatedTime":"2026-06-01T00:00:00Z","UserName":"VSPHERE.LOCAL\\bench","Datacenter":{"Name":"dc)" +
         std::to_string(vm % 3) + R"(","Datacenter":{"Type":"Datacenter","Value":"datacenter-1"}},"Vm":{"Name":"x","Vm":{"Type":"VirtualMachine","Value":"vm-)" +
         std::to_string(vm) + R"("}}}})";
}

std::string modifyEvent(int64_t vm, int64_t n) {
  return R"({"id":"bench-modify-)" + std::to_string(n) +
         R"(","source":"https://vc0.example.test/sdk","specversion":"1.0","type":"com.vmware.event.router/event","data":{"Key":)" +
         std::to_string(800000 + n) + R"(,"ChainId":1,"CreatedTime":"2026-06-01T00:00:00Z","UserName":"VSPHERE.LOCAL\\bench","Datacenter":{"Name":"dc)" +
         std::to_string(vm % 3) + R"(","Datacenter":{"Type":"Datacenter","Value":"datacenter-1"}},"Vm":{"Name":"x","Vm":{"Type":"VirtualMachine","Value":"vm-)" +
         std::to_string(vm) +
         R"("}},"FullFormattedMessage":"Reconfigured","ConfigChanges":{"Modified":"config.hardware.numCPU: 2 -> 4; \n"}}})";
}

// p50 of `count` requests that `body(i)` makes, to distinct VMs.
double p50(Client& client, const std::string& route, int count, int64_t first_vm, int64_t step,
           std::string (*body)(int64_t, int64_t), long& failures) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto a = client.Post(route, body(first_vm + step * i, first_vm + i));
    if (a.status != 200) ++failures;
    times.push_back(a.seconds);
  }
  return median(times);
}

// Create requests per second through wrk for `secs`, while `beside` (if any) runs on a thread
// of its own until wrk ends.
double createRate(unsigned short port, const std::filesystem::path& body, int secs,
                  const std::function<void(const std::atomic<bool>&)>& beside = {}) {
  std::atomic<bool> stop{false};
  std::thread side;
  if (beside) side = std::thread([&] { beside(stop); });
  const std::string out = bench::Shell(
      "INTAKE_BODY=" + body.string() + " wrk -t4 -c16 -d" + std::to_string(secs) + "s -s " INTAKE_LUA
      " http://127.0.0.1:" + std::to_string(port) + "/api/event/vm/create");
  stop = true;
  if (side.joinable()) side.join();
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::cout << "wrk failed:\n" << out << "\n";
    return 0;
  }
  return std::stod(m[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t vms = argc > 1 ? std::max<int64_t>(1000, std::atoll(argv[1])) : 100000;
  const int64_t updates = argc > 2 ? std::max<int64_t>(0, std::atoll(argv[2])) : 1000000;
  const int secs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bench::ServiceDir dir("inventory_bench");
  const std::filesystem::path file = dir.Path() / "db.sqlite3";
  if (!dir.Prepare()) return 1;
  auto started = Clock::now();
  if (const std::string err = bench::GenerateInventory(file, vms, updates); !err.empty()) {
    std::cout << "generating the inventory: " << err << "\n";
    return 1;
  }
  std::printf("inventory_bench: %lld VMs, %lld updates and their ledger generated in %.1f s, "
              "file %.0f MiB; %s\n",
              static_cast<long long>(vms), static_cast<long long>(updates), seconds(started),
              static_cast<double>(std::filesystem::file_size(file)) / (1 << 20),
              bench::Machine().c_str());

  const unsigned short port = testing::FreePort();
  auto service = dir.Start(port, false);
  if (!service) return 1;
  Client client(port);

  // As of a moment two thirds into the year, when most VMs exist and have been resized.
  const int64_t past = bench::kInventoryEpoch + bench::kCreateStep * vms * 2 / 3;
  const std::string as_of = "as_of=" + std::to_string(past);
  const inventory::Sort name_order{inventory::kItemName, false};
  const auto route = [&](const std::string& target, int runs) {
    std::vector<double> times;
    long status = 0;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      const auto a = client.Get(target);
      status = a.status;
      bytes = a.bytes;
      times.push_back(a.seconds);
    }
    if (status != 200) std::cout << target << ": status " << status << "\n";
    return std::make_pair(median(times), bytes);
  };

  {
    const std::string target = "/api/inventory?" + as_of + "&limit=500";
    const auto [t, bytes] = route(target, 31);
    inventory::Statement page = inventory::ItemsStatement({}, past, name_order, std::nullopt);
    page.Sql(" LIMIT ").Bind(int64_t{501});
    const inventory::Statement count = inventory::AsOfCount({}, past);
    compare("list one page as of a past moment", t, cliSeconds(file, {&count, &page}, 11), 0.020);
  }
  {
    // The page beside the route: the same page of rows and the filter bar's four drop-downs;
    // the totals of the whole set (the summary's statement) come in a request of their own,
    // here the page that shows them inline, as a browser without JavaScript asks for it.
    const auto [t, bytes] = route("/inventory?" + as_of + "&limit=500", 11);
    const auto [with_totals, totals_bytes] =
        route("/inventory?" + as_of + "&limit=500&totals=show", 11);
    // What a browser transfers for it, gzip accepted: the page, then each asset it names.
    const std::string target = "/inventory?" + as_of + "&limit=500";
    std::string page;
    client.Fetch(target, false, &page);
    size_t transferred = client.Fetch(target, true, nullptr).bytes;
    const std::regex asset(R"re((?:href|src)="(/assets/[^"]+)")re");
    for (std::sregex_iterator it(page.begin(), page.end(), asset), end; it != end; ++it) {
      transferred += client.Fetch((*it)[1].str(), true, nullptr).bytes;
    }
    std::printf("  the /inventory page of 500 rows: %.1f ms (goal < 50 ms; median of 11), %zu "
                "bytes; with the totals of all VMs in it %.1f ms; %.0f KB transferred with its "
                "assets, gzip accepted (goal < 300 KB)\n",
                t * 1e3, bytes, with_totals * 1e3, static_cast<double>(transferred) / 1000);
  }
  {
    // The service's resident memory, sampled while the export streams: its own (anonymous)
    // pages apart from the file's pages that the read connections map, which are the kernel's
    // page cache seen through the mapping and given back whenever it needs them.
    const pid_t pid = service->pid();
    const long anon_before = bench::StatusKb(pid, "RssAnon");
    const long file_before = bench::StatusKb(pid, "RssFile");
    std::atomic<bool> done{false};
    long anon_peak = anon_before;
    long file_peak = file_before;
    std::thread sampler([&] {
      while (!done) {
        anon_peak = std::max(anon_peak, bench::StatusKb(pid, "RssAnon"));
        file_peak = std::max(file_peak, bench::StatusKb(pid, "RssFile"));
        std::this_thread::sleep_for(2ms);
      }
    });
    const std::string target = "/api/inventory?format=csv&" + as_of;
    const auto [t, bytes] = route(target, 3);
    done = true;
    sampler.join();
    const inventory::Statement all = inventory::ItemsStatement({}, past, name_order, std::nullopt);
    compare("CSV of every row", t, cliSeconds(file, {&all}, 3), 1.0);
    std::printf("  %zu bytes; the service's own resident memory %.1f MiB before, at most %.1f "
                "MiB while it ran: +%.1f MiB (goal < 8 MiB); the mapped file's pages +%.1f MiB\n",
                bytes, bench::Mib(anon_before), bench::Mib(anon_peak),
                bench::Mib(anon_peak - anon_before), bench::Mib(file_peak - file_before));
  }
  {
    const std::string target = "/api/summary?group_by=cluster&" + as_of;
    const auto [t, bytes] = route(target, 11);
    const inventory::Statement summary =
        inventory::SummaryStatement({}, past, inventory::GroupBy::kCluster);
    compare("summary by cluster", t, cliSeconds(file, {&summary}, 5), 0.200);
  }
  {
    const int64_t year_from = bench::kInventoryEpoch;
    const int64_t year_to = year_from + 365 * 86400;
    const std::string target = "/api/usage?group_by=folder&from=" + std::to_string(year_from) +
                               "&to=" + std::to_string(year_to);
    const auto [t, bytes] = route(target, 5);
    inventory::UsageRequest year;
    year.period = {year_from, year_to, unixNow()};
    year.group_by = inventory::UsageGroupBy::kFolder;
    const inventory::Statement usage_changes = inventory::UsageChangesStatement(year);
    const inventory::Statement usage = inventory::UsageStatement(year);
    compare("usage for a year by folder", t, cliSeconds(file, {&usage_changes, &usage}, 3), 1.0);
  }

  {
    // The same reads once the file has lifecycle changes, which each as-of name, power state
    // and placement looks up, and which the usage reads for its powered-on hours.
    started = Clock::now();
    const bench::ChangesMade changes = bench::GenerateChanges(file);
    if (!changes.error.empty()) {
      std::cout << "generating the changes: " << changes.error << "\n";
      return 1;
    }
    std::printf(
        "with %lld lifecycle changes (power toggles of a third of the VMs, a rename of a "
        "tenth, a migration of another tenth), generated in %.1f s:\n",
        static_cast<long long>(changes.entries), seconds(started));
    inventory::Statement page = inventory::ItemsStatement({}, past, name_order, std::nullopt);
    page.Sql(" LIMIT ").Bind(int64_t{501});
    const inventory::Statement count = inventory::AsOfCount({}, past);
    compare("  list one page as of a past moment",
            route("/api/inventory?" + as_of + "&limit=500", 31).first,
            cliSeconds(file, {&count, &page}, 11), 0.020);
    std::printf("  the /inventory page of 500 rows: %.1f ms (goal < 50 ms; median of 11)\n",
                route("/inventory?" + as_of + "&limit=500", 11).first * 1e3);
    const inventory::Statement all = inventory::ItemsStatement({}, past, name_order, std::nullopt);
    compare("  CSV of every row", route("/api/inventory?format=csv&" + as_of, 3).first,
            cliSeconds(file, {&all}, 3), 1.0);
    const inventory::Statement summary =
        inventory::SummaryStatement({}, past, inventory::GroupBy::kCluster);
    compare("  summary by cluster", route("/api/summary?group_by=cluster&" + as_of, 11).first,
            cliSeconds(file, {&summary}, 5), 0.200);
    const int64_t year_from = bench::kInventoryEpoch;
    const int64_t year_to = year_from + 365 * 86400;
    inventory::UsageRequest year;
    year.period = {year_from, year_to, unixNow()};
    year.group_by = inventory::UsageGroupBy::kFolder;
    const inventory::Statement usage_changes = inventory::UsageChangesStatement(year);
    const inventory::Statement usage = inventory::UsageStatement(year);
    compare("  usage for a year by folder",
            route("/api/usage?group_by=folder&from=" + std::to_string(year_from) +
                      "&to=" + std::to_string(year_to),
                  5)
                .first,
            cliSeconds(file, {&usage_changes, &usage}, 3), 1.0);
  }

  // Every write from here on names a VM of its own (the ids of the generated VMs step through
  // the file), so each is a real modify or delete at full size rather than a repeat.
  long failures = 0;
  const double modify = p50(client, "/api/event/vm/modify", 201, 7, 13, modifyEvent, failures);
  const double del = p50(client, "/api/event/vm/delete", 201, 11, 17, deleteEvent, failures);
  std::printf("modify p50 %.2f ms, delete p50 %.2f ms (goal < 2 ms each)%s\n", 1e3 * modify,
              1e3 * del, failures > 0 ? " [some answers were not 200]" : "");

  const std::filesystem::path body = dir.Path() / "create.json";
  bench::WriteFile(
      body, "{\"cloudEvent\": " +
                bench::ReadFile(std::filesystem::path(PELORN_SOURCE_DIR) /
                                "fuzz/corpus/decode/VmDeployedEvent.veba-cbc-slack-pr.json") +
                "}");
  const double alone = createRate(port, body, secs);
  std::atomic<long> deletes{0};
  const double with_deletes = createRate(port, body, secs, [&](const std::atomic<bool>& stop) {
    Client side(port);
    for (int64_t i = 0; !stop; ++i) {
      side.Post("/api/event/vm/delete", deleteEvent(1 + (i * 7919) % vms, 100000 + i));
      ++deletes;
    }
  });
  std::atomic<long> exports{0};
  const double with_export = createRate(port, body, secs, [&](const std::atomic<bool>& stop) {
    Client side(port);
    while (!stop) {
      side.Get("/api/inventory?format=csv");
      ++exports;
    }
  });
  std::printf("creates: %.0f/s alone; %.0f/s (%.2fx, goal >= 0.8x) with %ld deletes beside; "
              "%.0f/s (%.2fx, goal >= 0.8x) with %ld whole CSV exports beside\n",
              alone, with_deletes, alone > 0 ? with_deletes / alone : 0.0, deletes.load(),
              with_export, alone > 0 ? with_export / alone : 0.0, exports.load());

  bench::ServiceDir::Stop(*service);
  curl_global_cleanup();
  return 0;
}
