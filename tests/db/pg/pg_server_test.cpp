#include "support/pg_server.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/pg/conn.h"
#include "db/pg/url.h"

namespace pelorn::db::pg {
namespace {

using namespace std::chrono_literals;

// A server must not outlive the test process that started it, whether that process lets go of
// it or dies holding it (a crash, a runner's kill): either way nothing is left listening and
// the directory is gone. The server runs in a child process, which reports its URL and
// directory and then ends one way or the other.
TEST(PgServerTest, EndsWithTheProcessThatStartedIt) {
  for (const bool destructor : {true, false}) {
    SCOPED_TRACE(destructor ? "destroyed" : "process ended without the destructor");
    int fds[2];
    // Close-on-exec: the server the child starts must not hold the end this test waits on.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      try {
        testing::PgServer server;
        const std::string report = server.Url() + "\n" + server.Dir().string() + "\n";
        if (::write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
          ::_exit(3);
        }
        if (!destructor) ::_exit(0);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const auto nl = report.find('\n');
    ASSERT_NE(nl, std::string::npos) << report;
    const std::string url = report.substr(0, nl);
    const std::filesystem::path dir = report.substr(nl + 1, report.size() - nl - 2);
    // The watchdog stops the server within its own bound; this only gives it the time.
    for (int i = 0; i < 300 && std::filesystem::exists(dir); ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    auto parsed = ParseDatabaseUrl(url);
    ASSERT_TRUE(parsed.has_value());
    auto conn = Conn::Open(*parsed);
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().Text().find("Connection refused"), std::string::npos)
        << conn.error().Text();
  }
}

}  // namespace
}  // namespace pelorn::db::pg
