// Start-up time of the real service: from the spawn to the first accepted connection on
// 127.0.0.1, polled every millisecond, with the certificate pair and the database already in
// place (a first start made them). Each start ends with SIGINT and a wait for exit status 0.
// Goal: under 50 ms. Not a test: it prints figures. Arguments: [starts] (default 20).
#include <cstdlib>

#include "perf_support.h"

namespace {

using namespace pelorn;
using namespace pelorn::bench;

constexpr double kGoalMs = 50;

struct Figures {
  std::vector<double> ms;
  int unclean = 0;
};

Figures measure(const ServiceDir& dir, bool tls, int starts) {
  Figures f;
  for (int i = 0; i < starts; ++i) {
    const unsigned short port = testing::FreePort();
    const testing::ProcessOptions opts = dir.Options(port, tls);
    const auto t0 = std::chrono::steady_clock::now();
    testing::Process service(opts);
    bool listening = false;
    while (service.Running() && std::chrono::steady_clock::now() - t0 < 30s) {
      if (CanConnect(port)) {
        listening = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (!listening) {
      std::cout << "start " << i << ": the service did not listen\n" << service.Stderr();
      ++f.unclean;
      continue;
    }
    f.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (!ServiceDir::Stop(service)) ++f.unclean;
  }
  std::sort(f.ms.begin(), f.ms.end());
  return f;
}

void print(const char* label, const Figures& f) {
  if (f.ms.empty()) {
    std::printf("%-10s no start reached the listening socket\n", label);
    return;
  }
  const double median = f.ms.size() % 2 == 1
                            ? f.ms[f.ms.size() / 2]
                            : (f.ms[f.ms.size() / 2 - 1] + f.ms[f.ms.size() / 2]) / 2;
  std::printf(
      "%-10s %zu starts: min %6.1f ms  median %6.1f ms  max %6.1f ms  "
      "(goal: median < %.0f ms, %s)%s\n",
      label, f.ms.size(), f.ms.front(), median, f.ms.back(), kGoalMs,
      median < kGoalMs ? "met" : "MISSED",
      f.unclean > 0 ? (" [" + std::to_string(f.unclean) + " unclean]").c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  // Figures show as they come, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  ServiceDir dir("startup_bench");
  if (!dir.Prepare()) return 1;
  std::cout << "startup_bench: exec to listening socket (connect polled every 1 ms), existing "
               "certificate and migrated database, LOG_LEVEL=info, on "
            << Machine() << "\n";
  print("TLS", measure(dir, true, starts));
  print("plain HTTP", measure(dir, false, starts));
  return 0;
}
