/*
 * Runs values through the text attribute, JSON and %v renderings and compares the exact output.
 * Records take part through DescribeFields overloads, which hand their members to a FieldSink by
 * name, and the helpers text() and json() wrap the append-style functions so that they return a
 * string. One table covers the three forms side by side; the other tests take quoting, numbers,
 * times, raw JSON, base64 and indentation in turn. The time test changes the zone of the whole
 * process, so it sets one before each group of checks.
 */
#include "log/format.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/local_time.h"

namespace pelorn::log {
namespace {

using namespace std::chrono_literals;

struct Inner {
  int64_t X;
  std::string S;
};
// The optional second name is the JSON key, while text keeps the first: {5, "a b"} gives {X:5 S:a
// b} as text and {"x":5,"s":"a b"} as JSON.
void DescribeFields(const Inner& v, FieldSink& s) {
  Field(s, "X", "x", v.X);
  Field(s, "S", "s", v.S);
}

// A nullable gets no special treatment: both members are printed, so an unset one shows its stored
// value next to false rather than null.
struct NullInt {
  int64_t Int64;
  bool Valid;
};
void DescribeFields(const NullInt& v, FieldSink& s) {
  Field(s, "Int64", v.Int64);
  Field(s, "Valid", v.Valid);
}

struct NullString {
  std::string String;
  bool Valid;
};
void DescribeFields(const NullString& v, FieldSink& s) {
  Field(s, "String", v.String);
  Field(s, "Valid", v.Valid);
}

struct Outer {
  std::string Name;
  Inner In;
  // Borrowed, not owned. The text forms mark a reference with & and JSON drops the mark; a null
  // one prints as <nil> or null.
  const Inner* Ref;
  NullInt Count;
  NullString Note;
  double Size;
};
void DescribeFields(const Outer& v, FieldSink& s) {
  Field(s, "Name", v.Name);
  Field(s, "In", "inner", v.In);
  Field(s, "Ref", v.Ref);
  Field(s, "Count", v.Count);
  Field(s, "Note", v.Note);
  Field(s, "Size", v.Size);
}

// With no Field call at all, the record must still produce its braces.
struct Empty {};
void DescribeFields(const Empty&, FieldSink&) {}

struct WithRaw {
  RawJson Spec;
  Empty Nothing;
  std::string Html;
};
void DescribeFields(const WithRaw& v, FieldSink& s) {
  Field(s, "Spec", "configSpec", v.Spec);
  Field(s, "Nothing", v.Nothing);
  Field(s, "Html", v.Html);
}

// An empty indent selects the one-line form. The prefix goes at the start of each line after the
// first, before the indent.
JsonStyle styled(bool escape_html, std::string_view indent, std::string_view prefix = "") {
  JsonStyle style;
  style.escape_html = escape_html;
  style.indent = indent;
  style.prefix = prefix;
  return style;
}

std::string text(const Value& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

// A value that cannot be written as JSON, such as NaN, appends nothing, so the result is then an
// empty string.
std::string json(const Value& v, bool escape_html = false) {
  std::string out;
  AppendJson(out, v, styled(escape_html, ""));
  return out;
}

struct Row {
  int64_t Eid;
  std::string CloudId;
  NullInt EventTime;
  NullString VmId;
  int64_t Processed;
  NullString EventType;
};
void DescribeFields(const Row& r, FieldSink& s) {
  Field(s, "Eid", r.Eid);
  Field(s, "CloudId", r.CloudId);
  Field(s, "EventTime", r.EventTime);
  Field(s, "VmId", r.VmId);
  Field(s, "Processed", r.Processed);
  Field(s, "EventType", r.EventType);
}

const Inner kInner{5, "a b"};
const Outer kOuter{"vm=1", {7, ""}, &kInner, {42, true}, {"", false}, 1.5e6};
const Error kError("dial tcp: connection refused");

struct Case {
  const char* label;
  Value value;
  std::string text;  // slog text attribute value
  std::string json;  // JSON log value
  std::string go;    // record text form (%v)
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"bare word", "GET", "GET", R"("GET")", "GET"},
      {"blank", "starting TLS server", R"("starting TLS server")", R"("starting TLS server")",
       "starting TLS server"},
      {"empty", "", R"("")", R"("")", ""},
      {"equals", "a=b", R"("a=b")", R"("a=b")", "a=b"},
      {"quote", R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")", R"(say "hi")"},
      {"lone backslash", R"(C:\dir)", R"(C:\dir)", R"("C:\\dir")", R"(C:\dir)"},
      {"tab and newline", "a\tb\nc", R"("a\tb\nc")", R"("a\tb\nc")", "a\tb\nc"},
      {"control", "\x01\x7f", R"("\x01\x7f")", "\"\\u0001\x7f\"", "\x01\x7f"},
      {"unicode letters", "h\xC3\xA9llo-\xE2\x82\xAC", "h\xC3\xA9llo-\xE2\x82\xAC",
       "\"h\xC3\xA9llo-\xE2\x82\xAC\"", "h\xC3\xA9llo-\xE2\x82\xAC"},
      {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"",
       "\xF0\x9F\x98\x80"},
      {"no-break space", "a\xC2\xA0" "b", R"("a\u00a0b")", "\"a\xC2\xA0" "b\"", "a\xC2\xA0" "b"},
      {"zero-width space", "\xE2\x80\x8B", R"("\u200b")", "\"\xE2\x80\x8B\"", "\xE2\x80\x8B"},
      {"line separator", "a\xE2\x80\xA8", R"("a\u2028")", R"("a\u2028")", "a\xE2\x80\xA8"},
      {"invalid utf-8", "ok\xFF\xC3", R"("ok\xff\xc3")", R"("ok\ufffd\ufffd")", "ok\xFF\xC3"},
      {"html", "<a&b>", "<a&b>", R"("<a&b>")", "<a&b>"},
      {"int", -42, "-42", "-42", "-42"},
      {"uint max", std::numeric_limits<uint64_t>::max(), "18446744073709551615",
       "18446744073709551615", "18446744073709551615"},
      {"bool", true, "true", "true", "true"},
      {"float big", 1.5e6, "1.5e+06", "1500000", "1.5e+06"},
      {"float small", 1e-5, "1e-05", "0.00001", "1e-05"},
      {"float 1e21", 1e21, "1e+21", "1e+21", "1e+21"},
      {"float 1e-7", 1e-7, "1e-07", "1e-7", "1e-07"},
      {"float 120", 120.0, "120", "120", "120"},
      {"float half", 0.5, "0.5", "0.5", "0.5"},
      {"minute", 1min, "1m0s", "60000000000", "1m0s"},
      {"micro", 350us, "350\xC2\xB5s", "350000", "350\xC2\xB5s"},
      {"error", kError, R"("dial tcp: connection refused")", R"("dial tcp: connection refused")",
       "dial tcp: connection refused"},
      {"id", Id{"0b6f1f55-6d8e-4c2a-9a57-1c2f3e4d5a6b"}, "0b6f1f55-6d8e-4c2a-9a57-1c2f3e4d5a6b",
       R"("0b6f1f55-6d8e-4c2a-9a57-1c2f3e4d5a6b")", "0b6f1f55-6d8e-4c2a-9a57-1c2f3e4d5a6b"},
      {"raw json", RawJson{"{ \"b\": [1, 2.50E+1 ],\n \"a\":\"x y\" }", true},
       R"("{ \"b\": [1, 2.50E+1 ],\n \"a\":\"x y\" }")", R"({"b":[1,2.50E+1],"a":"x y"})",
       "{ \"b\": [1, 2.50E+1 ],\n \"a\":\"x y\" }"},
      {"absent raw json", RawJson{}, "<nil>", "null", "<nil>"},
      {"bytes", Bytes{"hi!?"}, R"("hi!?")", R"("aGkhPw==")", "[104 105 33 63]"},
      {"record", kInner, R"("{X:5 S:a b}")", R"({"x":5,"s":"a b"})", "{5 a b}"},
      {"reference", &kInner, R"("&{X:5 S:a b}")", R"({"x":5,"s":"a b"})", "&{5 a b}"},
      {"null reference", static_cast<const Inner*>(nullptr), "<nil>", "null", "<nil>"},
      {"nested", kOuter,
       R"("{Name:vm=1 In:{X:7 S:} Ref:&{X:5 S:a b} Count:{Int64:42 Valid:true} )"
       R"(Note:{String: Valid:false} Size:1.5e+06}")",
       R"({"Name":"vm=1","inner":{"x":7,"s":""},"Ref":{"x":5,"s":"a b"},)"
       R"("Count":{"Int64":42,"Valid":true},"Note":{"String":"","Valid":false},"Size":1500000})",
       "{vm=1 {7 } &{5 a b} {42 true} { false} 1.5e+06}"},
      {"empty record", Empty{}, "{}", "{}", "{}"},
  };
  return kCases;
}

TEST(FormatTest, ValuesInEveryForm) {
  for (const Case& c : cases()) {
    EXPECT_EQ(text(c.value), c.text) << c.label;
    EXPECT_EQ(json(c.value), c.json) << c.label;
    EXPECT_EQ(GoValue(c.value), c.go) << c.label;
  }
}

TEST(FormatTest, TextStringsAndKeys) {
  std::string out;
  AppendTextString(out, "msg");
  out += ' ';
  AppendTextString(out, "two words");
  out += ' ';
  AppendTextString(out, "\xEF\xBF\xBD");  // a literal U+FFFD is quoted, as Go does
  EXPECT_EQ(out, "msg \"two words\" \"\xEF\xBF\xBD\"");
}

// The styles part where a byte is not printable ASCII, or is a control byte or DEL.
TEST(FormatTest, QuoteStyles) {
  const struct {
    std::string_view in;
    // printable is the default style and works by character, so é stays as it is. ascii_bytes goes
    // byte by byte and gives \xc3\xa9, with a tab as \x09 but DEL left raw. verbatim escapes only
    // the double quote and the backslash.
    std::string_view printable, ascii_bytes, verbatim;
  } cases[] = {
      {"plain", "\"plain\"", "\"plain\"", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"", "\"\"", "\"\"", "\"\""},
      {"x\ty\n", R"("x\ty\n")", R"("x\x09y\x0a")", "\"x\ty\n\""},
      {"\x01", R"("\x01")", R"("\x01")", "\"\x01\""},
      {"\x7f", R"("\x7f")", "\"\x7f\"", "\"\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\"", R"("\xc3\xa9")", "\"\xC3\xA9\""},             // é
      {"\xE2\x80\xA8", R"("\u2028")", R"("\xe2\x80\xa8")", "\"\xE2\x80\xA8\""},  // line separator
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\xf0\x9f\x98\x80")", "\"\xF0\x9F\x98\x80\""},
      {"\xFF", R"("\xff")", R"("\xff")", "\"\xFF\""},
      {"\xC3", R"("\xc3")", R"("\xc3")", "\"\xC3\""},  // cut off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Quote(c.in), c.printable);
    EXPECT_EQ(Quote(c.in, QuoteStyle::kAsciiBytes), c.ascii_bytes);
    EXPECT_EQ(Quote(c.in, QuoteStyle::kVerbatim), c.verbatim);
  }
}

TEST(FormatTest, NullableRecordTextForm) {
  // A stored row as an answer shows it: nullable members as {value flag}.
  const Row row{12, "ab12", {1726804987, true}, {"vm-42", true}, 0, {"", false}};
  EXPECT_EQ(GoValue(row), "{12 ab12 {1726804987 true} {vm-42 true} 0 { false}}");
  EXPECT_EQ(json(row),
            R"({"Eid":12,"CloudId":"ab12","EventTime":{"Int64":1726804987,"Valid":true},)"
            R"("VmId":{"String":"vm-42","Valid":true},"Processed":0,)"
            R"("EventType":{"String":"","Valid":false}})");
}

TEST(FormatTest, Floats) {
  struct F {
    double d;
    const char* go;
    const char* json;
  };
  // The two forms switch to an exponent at different sizes: go keeps 123456 but turns 1234567 into
  // 1.234567e+06, while json still writes 1e20 in full. Both print the shortest digits that read
  // back as the same double, which is why 0.1 + 0.2 needs seventeen.
  const F table[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {123456, "123456", "123456"},
      {1234567, "1.234567e+06", "1234567"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001234, "1.234e-05", "0.00001234"},
      {1e20, "1e+20", "100000000000000000000"},
      {1.5e-6, "1.5e-06", "0.0000015"},
      {1e-10, "1e-10", "1e-10"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {5e-324, "5e-324", "5e-324"},
      {-2.5, "-2.5", "-2.5"},
  };
  for (const F& f : table) {
    EXPECT_EQ(GoValue(Value(f.d)), f.go) << f.go;
    EXPECT_EQ(FormatJsonFloat(f.d), f.json) << f.go;
  }
  EXPECT_EQ(GoValue(Value(std::nan(""))), "NaN");
  EXPECT_EQ(GoValue(Value(INFINITY)), "+Inf");
  EXPECT_EQ(GoValue(Value(-INFINITY)), "-Inf");
  EXPECT_EQ(json(Value(std::nan(""))), "");  // JSON has no such number
}

TEST(FormatTest, Durations) {
  // Below a second one unit is picked and carries the fraction, as in 1.5ms; from a second up,
  // smaller units are kept even at zero, so 1h is 1h0m0s. The last row is the int64 minimum, whose
  // magnitude does not fit in an int64, so plain negation cannot remove the sign.
  const std::pair<std::chrono::nanoseconds, const char*> table[] = {
      {0ns, "0s"},
      {12ns, "12ns"},
      {1500us, "1.5ms"},
      {1001ns, "1.001\xC2\xB5s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : table) EXPECT_EQ(FormatDuration(d), want);
}

std::chrono::system_clock::time_point at(int64_t unix_ns) {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(unix_ns));
}

// With 3 digits the rest is cut off, not rounded: .4129 becomes .412. With -1 trailing zeros are
// dropped, and the point as well when nothing is left.
std::string rfc3339(int64_t unix_ns, int fraction_digits) {
  std::string out;
  AppendRfc3339(out, unix_ns, fraction_digits);
  return out;
}

// tzset() makes the C library read TZ again. POSIX counts offsets westward, so PLN-10 is ten hours
// ahead of UTC and prints +10:00.
void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(FormatTest, TimesInTheLocalZone) {
  // 2024-09-20T04:03:07.412900000Z; each zone gets its own minute so no cached zone leaks over.
  const int64_t t = 1726804987'412900000;
  setZone("PLN-10");
  EXPECT_EQ(rfc3339(t, 3), "2024-09-20T14:03:07.412+10:00");
  EXPECT_EQ(rfc3339(t, -1), "2024-09-20T14:03:07.4129+10:00");
  // A time value gets three digits as a text attribute, but the trimmed full fraction in JSON and
  // %v.
  EXPECT_EQ(text(at(t)), "2024-09-20T14:03:07.412+10:00");
  EXPECT_EQ(json(at(t)), R"("2024-09-20T14:03:07.4129+10:00")");
  EXPECT_EQ(GoValue(at(t)), "2024-09-20T14:03:07.4129+10:00");

  setZone("UTC0");
  const int64_t whole = 1726805100'000000000;  // 04:05:00 UTC
  EXPECT_EQ(rfc3339(whole, 3), "2024-09-20T04:05:00.000Z");
  EXPECT_EQ(rfc3339(whole, -1), "2024-09-20T04:05:00Z");
  EXPECT_EQ(rfc3339(whole + 1, -1), "2024-09-20T04:05:00.000000001Z");

  setZone("PLN+3:30");
  // Minus 1.5 s must split into second -2 plus half a second. Division that rounds towards zero
  // would give second -1 and a negative fraction.
  const int64_t before_epoch = -1'500'000'000;  // 1969-12-31T23:59:58.5Z
  EXPECT_EQ(rfc3339(before_epoch, 3), "1969-12-31T20:29:58.500-03:30");
  setZone("UTC0");
}

TEST(FormatTest, RawJsonCompaction) {
  const std::pair<const char*, const char*> valid[] = {
      {" [ ] ", "[]"},
      {"{\"k\" : \"a  b\\\" } \" , \"z\":{ } }", R"({"k":"a  b\" } ","z":{}})"},
      {"-0.5e-3", "-0.5e-3"},
      {"[true,false , null]", "[true,false,null]"},
      {"\"\\u00e9\\n\"", R"("\u00e9\n")"},
  };
  for (const auto& [in, want] : valid) EXPECT_EQ(json(RawJson{in, true}), want) << in;

  // HTML escaping reaches keys and values; a sequence that only starts like U+2028 stays.
  const std::pair<const char*, const char*> escaped[] = {
      {"{ \"<k>\" : \"a&b\" }", R"({"\u003ck\u003e":"a\u0026b"})"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x82\xAC\"", "\"\\u2028\\u2029\xE2\x82\xAC\""},
      {"\"\\u003c\"", R"("\u003c")"},
  };
  for (const auto& [in, want] : escaped) EXPECT_EQ(json(RawJson{in, true}, true), want) << in;

  const char* invalid[] = {"", "{", "[1,]", "01", "tru", "\"a\x01\"", "1 2", "{\"a\" 1}",
                           "\"\\x\"", "1.", "-", "[1e]"};
  for (const char* in : invalid) {
    // Starting from a non-empty buffer shows that a failed value leaves no partial output, even
    // for [1,] where the error comes after a valid start.
    std::string out = "keep";
    AppendJson(out, RawJson{in, true}, JsonStyle{});
    EXPECT_EQ(out, "keep") << in;
  }
}

TEST(FormatTest, BytesAsBase64) {
  // Past one encoder call's share, so the pieces must join without padding in between.
  const std::string long_run(3 * (std::size_t{1} << 20) + 3, 'A');
  std::string long_want = "\"";
  for (std::size_t i = 0; i < long_run.size() / 3; ++i) long_want += "QUFB";
  long_want += '"';
  // One leftover byte gives two = signs and two leftover bytes give one. The last row only views
  // long_run and long_want, so both must stay unchanged until the loop ends.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {"foob", R"("Zm9vYg==")"},
      {"foobar", R"("Zm9vYmFy")"},
      {"\xFF\xFE", R"("//4=")"},
      {long_run, long_want},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.substr(0, 8));
    EXPECT_EQ(json(Bytes{in}), want);
  }
}

TEST(FormatTest, IndentedLikeMarshalIndent) {
  // The raw part's own spacing is discarded: its members take the enclosing depth, an empty {}
  // stays on one line, and HTML escaping reaches its strings as well as Html.
  const WithRaw v{RawJson{"{\"a\": [1, {}], \"b\": \"<x>\"}", true}, {}, "a<b>&c\xE2\x80\xA9"};
  std::string out;
  AppendJson(out, v, styled(true, "\t"));
  EXPECT_EQ(out,
            "{\n"
            "\t\"configSpec\": {\n"
            "\t\t\"a\": [\n"
            "\t\t\t1,\n"
            "\t\t\t{}\n"
            "\t\t],\n"
            "\t\t\"b\": \"\\u003cx\\u003e\"\n"
            "\t},\n"
            "\t\"Nothing\": {},\n"
            "\t\"Html\": \"a\\u003cb\\u003e\\u0026c\\u2029\"\n"
            "}");
}

TEST(FormatTest, ArrayOfOneValue) {
  const Value values[] = {kInner};
  std::string out;
  ASSERT_TRUE(AppendJsonArray(out, values, styled(false, "\t")));
  EXPECT_EQ(out, "[\n\t{\n\t\t\"x\": 5,\n\t\t\"s\": \"a b\"\n\t}\n]");

  out.clear();
  ASSERT_TRUE(AppendJsonArray(out, std::span<const Value>(), styled(false, "\t")));
  EXPECT_EQ(out, "[]");

  const Value bytes[] = {Bytes{"raw body"}};
  out.clear();
  ASSERT_TRUE(AppendJsonArray(out, bytes, styled(true, "\t")));
  EXPECT_EQ(out, "[\n\t\"cmF3IGJvZHk=\"\n]");

  out.clear();
  ASSERT_TRUE(AppendJsonArray(out, values, styled(false, "  ", "> ")));
  EXPECT_EQ(out, "[\n>   {\n>     \"x\": 5,\n>     \"s\": \"a b\"\n>   }\n> ]");

  const Value broken[] = {RawJson{"{nope", true}};
  // On failure the buffer must come back as it was, with no opening bracket left behind.
  out = "keep";
  EXPECT_FALSE(AppendJsonArray(out, broken, styled(false, "\t")));
  EXPECT_EQ(out, "keep");
}

TEST(FormatTest, JsonStringEscaping) {
  std::string out;
  AppendJsonString(out, "q\" b\\ \b\f\x1f <&> \xE2\x80\xA8", false);
  EXPECT_EQ(out, R"("q\" b\\ \u0008\u000c\u001f <&> \u2028")");
  out.clear();
  AppendJsonString(out, "<&>", true);
  EXPECT_EQ(out, R"("\u003c\u0026\u003e")");
}

}  // namespace
}  // namespace pelorn::log
