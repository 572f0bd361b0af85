#include "db/pg/url.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace pelorn::db::pg {
namespace {

struct Good {
  std::string url;
  std::string user, host, port, database, sslmode;
  bool has_password;
  std::string redacted;
};

TEST(PgUrlTest, AcceptsWhatLibpqReadsAndRedactsThePassword) {
  const Good cases[] = {
      {"postgres://pelorn:hunter%402@db.example.com:5433/inventory?sslmode=verify-full", "pelorn",
       "db.example.com", "5433", "inventory", "verify-full", true,
       "postgres://pelorn:xxxxx@db.example.com:5433/inventory?sslmode=verify-full"},
      {"postgresql://pelorn@127.0.0.1/pelorn", "pelorn", "127.0.0.1", "", "pelorn", "", false,
       "postgresql://pelorn@127.0.0.1/pelorn"},
      {"postgres://db.example.com/pelorn?sslmode=disable", "", "db.example.com", "", "pelorn",
       "disable", false, "postgres://db.example.com/pelorn?sslmode=disable"},
      {"postgres://u:hunter2@[::1]:5432/db?sslmode=require", "u", "::1", "5432", "db", "require",
       true, "postgres://u:xxxxx@[::1]:5432/db?sslmode=require"},
      // Several hosts, tried in turn by libpq.
      {"postgres://u:hunter2@h1:5432,h2:5433/db", "u", "h1,h2", "5432,5433", "db", "", true,
       "postgres://u:xxxxx@h1:5432,h2:5433/db"},
      // The password as a parameter, which libpq reads too.
      {"postgres://u@h/db?password=hunter2&sslmode=prefer", "u", "h", "", "db", "prefer", true,
       "postgres://u@h/db?password=xxxxx&sslmode=prefer"},
      // A '?' belongs to the password: libpq ends the user part at the first '@'.
      {"postgres://u:hun?ter2@h/db", "u", "h", "", "db", "", true, "postgres://u:xxxxx@h/db"},
      {"postgres://u:@h/db", "u", "h", "", "db", "", false, "postgres://u:@h/db"},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseDatabaseUrl(c.url);
    ASSERT_OK(u);
    EXPECT_EQ(u->Raw(), c.url);  // handed to libpq as given, sslmode and all
    EXPECT_EQ(u->User(), c.user);
    EXPECT_EQ(u->Host(), c.host);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Database(), c.database);
    EXPECT_EQ(u->SslMode(), c.sslmode);
    EXPECT_EQ(u->HasPassword(), c.has_password);
    EXPECT_EQ(u->Redacted(), c.redacted);
    EXPECT_EQ(u->Redacted().find("ter2"), std::string::npos);
  }
}

TEST(PgUrlTest, RejectsNamingWhatToFixWithoutThePassword) {
  // Every password below holds "ter2", which must appear in no error text.
  const std::pair<std::string, std::string> cases[] = {
      {"", "DATABASE_URL is empty: set it to postgres://"},
      {"mysql://u:hunter2@h/db", R"(must start with postgres:// or postgresql://, not "mysql://")"},
      {"POSTGRES://u:hunter2@h/db", R"(not "POSTGRES://")"},
      {"u:hunter2@h/db", "must be a URL of the form postgres://user:password@host:port/database"},
      {"postgres://u:hunter2@/db", "names no host"},
      {"postgres://u:hunter2@h", "names no database: add /database after the host and port"},
      {"postgres://u:hunter2@h/", "names no database"},
      {"postgres://u:hunter2@h:99999/db",
       R"(has port "99999": a port is a number from 1 to 65535)"},
      {"postgres://u:hunter2@h:pg/db", R"(has port "pg")"},
      {"postgres://u:hunter2@h:5432,h2:0/db", R"(has port "0")"},
      {"postgres://u:hunter2@h/db?sslmode=sometimes",
       R"(has sslmode "sometimes": use one of disable, allow, prefer, require, verify-ca)"},
      {"postgres://u:hunter2@h/db?colour=blue",
       R"(is not a valid PostgreSQL URL (invalid URI query parameter: "colour"))"},
      {"postgres://u@h/db?password=hunter2&colour=blue", "is not a valid PostgreSQL URL"},
      {"postgres://u:hun@ter2@h/db", "percent-encode '@' as %40"},
      {"postgres://u:hun/ter2@h/db", "percent-encode '@' as %40, '/' as %2F"},
      {"postgres://u:hunter2%zz@h/db", "has a password that is not valid percent-encoding"},
      {"postgres://u:hunter2@[::1/db", "is not a valid PostgreSQL URL"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto u = ParseDatabaseUrl(url);
    ASSERT_FALSE(u.has_value());
    const std::string& text = u.error().Text();
    EXPECT_TRUE(text.starts_with("DATABASE_URL ")) << text;
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_EQ(text.find("ter2"), std::string::npos) << text;
  }
  // The replica's setting is named as itself.
  auto read = ParseDatabaseUrl("postgres://u:hunter2@h", "DATABASE_READ_URL");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Text().starts_with("DATABASE_READ_URL names no database"))
      << read.error().Text();
}

TEST(PgUrlTest, ScrubReplacesThePasswordAsWrittenAndDecoded) {
  auto u = ParseDatabaseUrl("postgres://u:p%40ss-word@h/db");
  ASSERT_OK(u);
  EXPECT_EQ(u->Scrub("server said p@ss-word, then p%40ss-word"), "server said xxxxx, then xxxxx");
  // Both places at once: libpq takes one, and neither may show.
  auto both = ParseDatabaseUrl("postgres://u:first-pw@h/db?password=second-pw");
  ASSERT_OK(both);
  EXPECT_EQ(both->Redacted(), "postgres://u:xxxxx@h/db?password=xxxxx");
  EXPECT_EQ(both->Scrub("first-pw second-pw"), "xxxxx xxxxx");
  auto none = ParseDatabaseUrl("postgres://u@h/db");
  ASSERT_OK(none);
  EXPECT_EQ(none->Scrub("nothing to hide"), "nothing to hide");
}

}  // namespace
}  // namespace pelorn::db::pg
