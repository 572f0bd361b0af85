/*
 * Feeds .env texts to ParseDotenv and compares the resulting map or error, then checks how
 * LoadDotenv carries a file into the process environment. The two treat the environment
 * differently: references such as $A are resolved from earlier lines of the text alone, while
 * loading leaves a variable that is already set as it is. A malformed text gives an error instead
 * of a partial map, and a failed load must change nothing. Tests that set variables remove them at
 * the end, because the environment outlives a single test.
 */
#include "utils/dotenv.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/test_support.h"

namespace pelorn::utils {
namespace {

using Vars = std::map<std::string, std::string>;

struct Case {
  const char* name;
  std::string text;
  // Compared as a whole map, so a surplus key fails just like a missing one.
  std::optional<Vars> want;  // nullopt: the text is malformed
};

// Unquoted values end at the last hash that follows a blank, so "a #b #c" keeps "a #b". In double
// quotes \n and \r become control characters, but other escapes merely lose the backslash: x\ty
// turns into xty. In single quotes everything is literal; \' doesn't end the value, yet its
// backslash stays.
TEST(ParseDotenv, Rules) {
  // References are resolved while reading downwards, so a key defined further down is still empty
  // when used. Names in lower case are not references and keep their dollar sign, as does a dollar
  // with no name after it.
  const Case cases[] = {
      {"plain", "A=1\nB=two", Vars{{"A", "1"}, {"B", "two"}}},
      {"export prefix", "export A=1\nexport\tB=2", Vars{{"A", "1"}, {"B", "2"}}},
      {"export needs a blank", "exportA=1", Vars{{"exportA", "1"}}},
      {"colon separator", "A: 1\nB :2", Vars{{"A", "1"}, {"B", "2"}}},
      {"blanks around key and value", "  A  =   spaced value  \n", Vars{{"A", "spaced value"}}},
      {"dots and underscores in keys", "my.key_1=x", Vars{{"my.key_1", "x"}}},
      {"comments and blank lines", "# top\n\n   # indented\nA=1\n\n", Vars{{"A", "1"}}},
      {"trailing comment", "A=value # note", Vars{{"A", "value"}}},
      {"hash without blank is data", "A=val#ue\nB=#x", Vars{{"A", "val#ue"}, {"B", "#x"}}},
      {"last blank hash starts the comment", "A=a #b #c", Vars{{"A", "a #b"}}},
      {"tab before hash", "A=v\t# c", Vars{{"A", "v"}}},
      {"empty values", "A=\nB=\"\"\nC=''\nD=", Vars{{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"unquoted backslashes stay", R"(A=C:\path\n)", Vars{{"A", R"(C:\path\n)"}}},
      {"single quotes are literal", R"(A='x $B \n #c')", Vars{{"A", R"(x $B \n #c)"}}},
      {"single quote escaped inside", R"(A='it\'s')", Vars{{"A", R"(it\'s)"}}},
      {"double quote escapes", R"(A="l1\nl2\rx\ty\"q\"")", Vars{{"A", "l1\nl2\rxty\"q\""}}},
      {"double quotes span lines", "A=\"first\nsecond\"\nB=2",
       Vars{{"A", "first\nsecond"}, {"B", "2"}}},
      {"single quotes span lines", "A='first\nsecond'", Vars{{"A", "first\nsecond"}}},
      {"comment after quoted value", "A=\"v\" # c\nB=2", Vars{{"A", "v"}, {"B", "2"}}},
      {"hash inside quotes", "A=\"a #b\"", Vars{{"A", "a #b"}}},
      {"expansion", "A=hello\nB=$A world\nC=${A}!\nD=\"$A\"\nE='$A'",
       Vars{{"A", "hello"}, {"B", "hello world"}, {"C", "hello!"}, {"D", "hello"}, {"E", "$A"}}},
      {"undefined reference is empty", "B=[$NOPE_PELORN]", Vars{{"B", "[]"}}},
      {"reference to a later key is empty", "A=$B\nB=1", Vars{{"A", ""}, {"B", "1"}}},
      {"escaped reference is literal", "A=1\nB=\\$A\nC=\"\\$A\"",
       Vars{{"A", "1"}, {"B", "$A"}, {"C", "$A"}}},
      {"lower-case names are not references", "a=1\nB=$a", Vars{{"a", "1"}, {"B", "$a"}}},
      {"lone dollar stays", "A=5$\nB=$ x", Vars{{"A", "5$"}, {"B", "$ x"}}},
      {"last value counts", "A=1\nA=2", Vars{{"A", "2"}}},
      {"CRLF line ends", "A=1\r\nB=\"x\"\r\n", Vars{{"A", "1"}, {"B", "x"}}},
      {"no final line feed", "A=1", Vars{{"A", "1"}}},
      {"bad key character", "A-B=1", std::nullopt},
      {"blank inside key", "A B=1", std::nullopt},
      {"line without separator", "JUSTTEXT\nA=1", std::nullopt},
      {"key at end of file", "A=1\nB", std::nullopt},
      {"missing key", "=value", std::nullopt},
      {"unterminated double quote", "A=\"open\nB=2", std::nullopt},
      {"unterminated single quote", "A='open", std::nullopt},
      {"text after quoted value", "A=\"v\" junk", std::nullopt},
  };
  // The file is the only source of references, never the environment.
  ::setenv("NOPE_PELORN", "from-env", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotenv(c.text);
    if (c.want) {
      // Must come before the dereference below. As a fatal check it leaves the test, so later rows
      // don't run; the error text is only fetched when the check fails.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  ::unsetenv("NOPE_PELORN");
}

TEST(ParseDotenv, ErrorsQuoteTheTextAsGoDoes) {
  // In the second text \x01 is a single byte, since the equals sign ends the escape; in the raw
  // expected string it is four visible characters. The quoted excerpt stops at the line feed, so
  // B=2 is not in it.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"A", R"(unexpected end of file after variable name near "A")"},
      {"A\x01=1\nB=2", R"(unexpected character "\x01" in variable name near "A\x01=1")"},
      {"=1", R"(missing variable name near "=1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseDotenv(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Covers the three states a variable can be in: set, set but empty, and unset. Only the last one
// takes the file's value.
TEST(LoadDotenv, EnvironmentWinsEvenWhenEmpty) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / ".env",
                     "PELORN_T_SET=file\nPELORN_T_EMPTY=file\nPELORN_T_NEW=file\n");
  ::setenv("PELORN_T_SET", "env", 1);
  ::setenv("PELORN_T_EMPTY", "", 1);
  ::unsetenv("PELORN_T_NEW");

  ASSERT_OK(LoadDotenv(dir.File(".env")));
  EXPECT_STREQ(::getenv("PELORN_T_SET"), "env");
  // EXPECT_STREQ tells an empty string from a null pointer, so this also proves that the variable
  // still exists.
  EXPECT_STREQ(::getenv("PELORN_T_EMPTY"), "");
  EXPECT_STREQ(::getenv("PELORN_T_NEW"), "file");

  for (const char* name : {"PELORN_T_SET", "PELORN_T_EMPTY", "PELORN_T_NEW"}) ::unsetenv(name);
}

TEST(LoadDotenv, FailsWithoutSettingAnything) {
  testing::TempDir dir;
  // The good line stands before the bad one on purpose: a loader that set variables while still
  // parsing would leave PELORN_T_BEFORE behind.
  testing::WriteFile(dir.path() / "bad.env", "PELORN_T_BEFORE=1\nnot a line\n");
  ::unsetenv("PELORN_T_BEFORE");

  EXPECT_FALSE(LoadDotenv(dir.File("bad.env")).has_value());
  EXPECT_EQ(::getenv("PELORN_T_BEFORE"), nullptr);
  // An unreadable source is an error too, not an empty set of variables.
  EXPECT_FALSE(LoadDotenv(dir.File("missing.env")).has_value());
  EXPECT_FALSE(LoadDotenv(dir.path().string()).has_value());  // a directory
  EXPECT_FALSE(LoadDotenv("").has_value());
}

}  // namespace
}  // namespace pelorn::utils
