/*
 * Checks how request bodies and headers become CloudEventReceived and ImportReceived records, and
 * how those records print again as JSON, Go value text and log text. Most tests are tables: a row
 * holds an input, the expected outcome and the fields to compare, and a loop decodes it into a
 * fresh record under a SCOPED_TRACE naming the row. Two rules run through the tables: a syntax
 * error leaves the record untouched, while a wrong type fails the call but keeps what else was
 * decoded. Records are often compared through their compact JSON text, so the printing tests also
 * support the decoding ones. The sample tests read files below tests/data/samples in the source
 * directory.
 */
#include "server/models/models.h"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "log/format.h"
#include "server/http/http.h"
#include "support/test_support.h"

namespace pelorn::models {
namespace {

using Check = std::function<void(const CloudEventReceived&)>;

// Empty indent and prefix give the one-line form that the expected strings in these tests are
// written in. Records passed here convert to log::Value implicitly.
std::string json(const log::Value& v, bool escape_html = false) {
  std::string out;
  log::AppendJson(out, v, log::JsonStyle{.escape_html = escape_html, .indent = "", .prefix = ""});
  return out;
}

// One row of a CloudEventReceived table. The body is an owning string because some rows build it
// by concatenation; the name is only a view, so it must point to text that outlives the table,
// such as a literal.
struct EventCase {
  std::string_view name;
  std::string body;
  // Whether Decode is expected to succeed. It says nothing about the contents: rows with false
  // still have their record checked, since a failed call may have filled part of it.
  bool ok;
  // May be empty, in which case only the status is compared.
  Check check;
};

// Decodes each row into its own record, so nothing carries over between rows. The expectations
// here are of the EXPECT kind, and an ASSERT inside a row's check returns from that lambda alone,
// so a failing row does not keep later rows from running.
void runEventCases(const std::vector<EventCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.body);
    CloudEventReceived got;
    const Status st = Decode(c.body, got);
    // The error is read only on the failed branch, because a successful status holds none; a row
    // that wrongly succeeds prints "decoded" instead.
    EXPECT_EQ(st.has_value(), c.ok) << (st ? std::string("decoded") : st.error().Text());
    // Runs after failures too. This is what lets the tables tell a record left untouched from one
    // that was partly filled.
    if (c.check) c.check(got);
  }
}

const CloudEventReceived kEmpty{};

// Compares printed text, not members. An absent optional prints as null, so a test that cares
// whether an optional is present must ask has_value() itself.
bool isEmpty(const CloudEventReceived& r) { return json(r) == json(kEmpty); }

// The body must be well formed to its last character before anything is stored. In the row with
// text after the value, a complete event with id "a" comes before the stray x, yet the record must
// stay empty, so filling while parsing would break it. A lone null is a valid body that sets
// nothing.
TEST(Decode, WholeBodyMustBeOneJsonValue) {
  const Check nothing = [](const CloudEventReceived& r) { EXPECT_TRUE(isEmpty(r)); };
  runEventCases({
      {"empty body", "", false, nothing},
      {"blanks only", " \n\t", false, nothing},
      {"null", "null", true, nothing},
      {"null with JSON white space", " \r\n\tnull \n", true, nothing},
      {"object", "{}", true, nothing},
      {"two values", "{} {}", false, nothing},
      {"text after the value", R"({"cloudEvent":{"id":"a"}} x)", false, nothing},
      {"array at the top", "[]", false, nothing},
      {"string at the top", R"("x")", false, nothing},
      {"number at the top", "12", false, nothing},
      {"truth value at the top", "true", false, nothing},
      {"trailing comma", R"({"cloudEvent":{"id":"a",}})", false, nothing},
      {"single quotes", "{'cloudEvent':{}}", false, nothing},
      {"leading zero", R"({"cloudEvent":{"data":{"Key":01}}})", false, nothing},
      {"bare minus", R"({"cloudEvent":{"data":{"Key":-}}})", false, nothing},
      {"fraction without digits", R"({"cloudEvent":{"data":{"Key":1.}}})", false, nothing},
      {"NaN", R"({"cloudEvent":{"data":{"Key":NaN}}})", false, nothing},
      {"control character in a string", "{\"cloudEvent\":{\"id\":\"a\tb\"}}", false, nothing},
      {"unknown escape", R"({"cloudEvent":{"id":"\x41"}})", false, nothing},
      {"short unicode escape", R"({"cloudEvent":{"id":"\u41"}})", false, nothing},
      {"form feed is no JSON white space", "\f{}", false, nothing},
      {"unterminated", R"({"cloudEvent":{"id":"a"})", false, nothing},
      {"comment", "{} // c", false, nothing},
  });
}

TEST(Decode, NestingDepthIsBounded) {
  // Builds a body with a given number of nested arrays: depth 2 gives
  // {"cloudEvent":{"data":{"Ds":[[]]}}}. The total nesting is depth + 3, because the three objects
  // count as well.
  const auto nested = [](std::size_t depth) {
    return R"({"cloudEvent":{"data":{"Ds":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}}}";
  };
  CloudEventReceived got;
  // Three objects wrap the array, so 9997 arrays reach the limit exactly.
  EXPECT_TRUE(Decode(nested(json::kMaxDepth - 3), got).has_value());
  // The deepest accepted value can still be printed, in both forms.
  const std::string compact = json(got);
  // Ds is kept as text and printed without blanks, so its closing brackets must form one unbroken
  // run of kMaxDepth - 3. A shorter run would mean the value was cut off.
  EXPECT_NE(compact.find(std::string(json::kMaxDepth - 3, ']')), std::string::npos);
  std::string indented;
  log::AppendJson(indented, log::Value(got),
                  log::JsonStyle{.escape_html = true, .indent = "\t", .prefix = ""});
  // Only the sizes are compared: line breaks and tabs must make this form longer. The main point
  // is that printing at full depth finishes at all.
  EXPECT_GT(indented.size(), compact.size());
  // One array more makes kMaxDepth + 1 levels, which must be refused. The record still holds the
  // earlier value, so only the status is looked at.
  EXPECT_FALSE(Decode(nested(json::kMaxDepth - 2), got).has_value());
}

// Key matching has to accept other letter cases without accepting near misses. In the second row
// neither CHAINID nor chainid is the listed spelling ChainId; both match by folding, and the later
// 6 replaces the 5.
TEST(Decode, KeysMatchExactlyThenIgnoringCase) {
  runEventCases({
      {"keys as listed",
       R"({"cloudEvent":{"id":"a","source":"s","data":{"ChainId":5,)"
       R"("Vm":{"Vm":{"Value":"vm-1"}}}}})",
       true,
       [](const CloudEventReceived& r) {
         EXPECT_EQ(r.CloudEvent.ID, "a");
         EXPECT_EQ(r.CloudEvent.Source, "s");
         EXPECT_EQ(r.CloudEvent.Data.ChainID, 5);
         EXPECT_EQ(r.CloudEvent.Data.VM.VM.Value, "vm-1");
       }},
      {"other letter case at every level",
       R"({"CLOUDEVENT":{"ID":"a","Data":{"CHAINID":5,"chainid":6,"vm":{"VM":{"value":"vm-1"}}}}})",
       true,
       [](const CloudEventReceived& r) {
         EXPECT_EQ(r.CloudEvent.ID, "a");
         EXPECT_EQ(r.CloudEvent.Data.ChainID, 6);  // the later key wins
         EXPECT_EQ(r.CloudEvent.Data.VM.VM.Value, "vm-1");
       }},
      {"escaped key", R"({"cloudEvent":{"\u0069d":"a"}})", true,
       [](const CloudEventReceived& r) { EXPECT_EQ(r.CloudEvent.ID, "a"); }},
      {"long s and dotless i fold to S and I",
       "{\"cloudEvent\":{\"\xC5\xBFource\":\"s\",\"\xC4\xB1"
       "d\":\"a\"}}",
       true,
       [](const CloudEventReceived& r) {
         // The bytes C5 BF are U+017F (long s) and C4 B1 are U+0131 (dotless i), so folding must
         // go beyond ASCII for these two. The literal is split after \xB1 because a hex escape
         // takes every hex digit that follows, and the d of "id" is one.
         EXPECT_EQ(r.CloudEvent.Source, "s");
         EXPECT_EQ(r.CloudEvent.ID, "a");
       }},
      {"Kelvin sign does not fold to K", R"({"cloudEvent":{"data":{"\u212aey":3}}})", true,
       [](const CloudEventReceived& r) { EXPECT_EQ(r.CloudEvent.Data.Key, 0); }},
      {"near miss is unknown", R"({"cloudEvent":{"ids":"a","i d":"b"}})", true,
       [](const CloudEventReceived& r) { EXPECT_EQ(r.CloudEvent.ID, ""); }},
      {"unknown keys at every level, of every type",
       R"({"x":[{"cloudEvent":1}],"cloudEvent":{"subject":"VmCreatedEvent",)"
       R"("data":{"Arguments":[1,{"Key":9}],"Key":3,"Vm":{"Extra":{"Name":"no"},"Name":"web"}}}})",
       true,
       [](const CloudEventReceived& r) {
         // The skipped values hold known key names on purpose of the row: Arguments contains a Key
         // of 9 and Extra a Name of "no". An unknown member must be passed over whole, so only the
         // 3 and "web" at the proper level count.
         EXPECT_EQ(r.CloudEvent.Data.Key, 3);
         EXPECT_EQ(r.CloudEvent.Data.VM.Name, "web");
       }},
  });
}

// What null does depends on the member. Plain text, numbers, truth values and nested records keep
// what they had, whereas optional members become absent again. A repeated key overwrites plain and
// opaque members but merges into nested records.
TEST(Decode, NullAndRepeatedKeys) {
  runEventCases({
      {"null keeps an earlier value", R"({"cloudEvent":{"id":"a","id":null,"data":null}})", true,
       [](const CloudEventReceived& r) { EXPECT_EQ(r.CloudEvent.ID, "a"); }},
      {"null for every kind of member",
       R"({"cloudEvent":{"data":{"Key":null,"Template":null,"Vm":null,"Ds":null,)"
       R"("configSpec":null,"configChanges":null}}})",
       true, [](const CloudEventReceived& r) { EXPECT_TRUE(isEmpty(r)); }},
      {"null makes configChanges and configSpec absent again",
       R"({"cloudEvent":{"data":{"configChanges":{"modified":"m"},"configSpec":{},"Ds":1,)"
       R"("configChanges":null,"configSpec":null,"Ds":null}}})",
       true,
       [](const CloudEventReceived& r) {
         // Each of the three was set earlier in the same body, so has_value() shows that the later
         // null cleared it, for the nested record and the opaque texts alike.
         EXPECT_FALSE(r.CloudEvent.Data.ConfigChanges.has_value());
         EXPECT_FALSE(r.CloudEvent.Data.ConfigSpec.has_value());
         EXPECT_FALSE(r.CloudEvent.Data.Ds.has_value());
       }},
      {"repeated nested records merge",
       R"({"cloudEvent":{"data":{"Vm":{"Name":"a","Vm":{"Type":"VirtualMachine"}},)"
       R"("Vm":{"Vm":{"Value":"vm-1"}}}}})",
       true,
       [](const CloudEventReceived& r) {
         // The first Vm gives the name and the reference type, the second only the reference
         // value. If the second replaced the first, Name and Type would be empty here; merging has
         // to work at both levels of Vm.
         EXPECT_EQ(r.CloudEvent.Data.VM.Name, "a");
         EXPECT_EQ(r.CloudEvent.Data.VM.VM.Type, "VirtualMachine");
         EXPECT_EQ(r.CloudEvent.Data.VM.VM.Value, "vm-1");
       }},
      {"repeated configChanges merge",
       R"({"cloudEvent":{"data":{"configChanges":{"modified":"m"},"configChanges":{}}}})", true,
       [](const CloudEventReceived& r) {
         // The ASSERT guards the dereference below it, since reading through an empty optional is
         // undefined. The second configChanges is {}, which must neither reset the record nor
         // clear "m".
         ASSERT_TRUE(r.CloudEvent.Data.ConfigChanges.has_value());
         EXPECT_EQ(r.CloudEvent.Data.ConfigChanges->Modified, "m");
       }},
      {"repeated opaque member: the later text", R"({"cloudEvent":{"data":{"Ds":1,"Ds":[2]}}})",
       true, [](const CloudEventReceived& r) { EXPECT_EQ(r.CloudEvent.Data.Ds, "[2]"); }},
      {"configChanges missing", R"({"cloudEvent":{"data":{}}})", true,
       [](const CloudEventReceived& r) {
         EXPECT_FALSE(r.CloudEvent.Data.ConfigChanges.has_value());
       }},
      {"configChanges empty object", R"({"cloudEvent":{"data":{"configChanges":{}}}})", true,
       [](const CloudEventReceived& r) {
         // An empty object makes the member present with default contents, unlike the row before
         // it, where the key is missing and the optional stays absent.
         ASSERT_TRUE(r.CloudEvent.Data.ConfigChanges.has_value());
         EXPECT_EQ(r.CloudEvent.Data.ConfigChanges->Modified, "");
       }},
  });
}

// A value of the wrong type does not stop decoding: the member keeps its earlier value, here the
// default, the remaining members are still filled, and the call returns an error at the end.
// Callers that look at the record after a failure depend on this.
TEST(Decode, StrictTypesFailAfterDecodingTheRest) {
  // Makes a check for one expected Key. The number is captured by value because the returned
  // lambda outlives this call.
  const auto key = [](int64_t want) {
    return [want](const CloudEventReceived& r) { EXPECT_EQ(r.CloudEvent.Data.Key, want); };
  };
  // Inserts the text unquoted, so a row can put any JSON value in place of Key; a string has to
  // bring its own quotes, as in R"("12")".
  const auto body = [](std::string_view key_text) {
    return R"({"cloudEvent":{"data":{"Key":)" + std::string(key_text) + "}}}";
  };
  // Integers are judged by how they are written, not by their value: 12.0 and 1e1 are whole
  // numbers but are refused. 9223372036854775808 is one above INT64_MAX and must fail with Key
  // left at 0, neither wrapped round nor clamped.
  runEventCases({
      {"integer", body("12"), true, key(12)},
      {"negative", body("-12"), true, key(-12)},
      {"minus zero", body("-0"), true, key(0)},
      {"int64 max", body("9223372036854775807"), true, key(INT64_MAX)},
      {"int64 min", body("-9223372036854775808"), true, key(INT64_MIN)},
      {"above int64", body("9223372036854775808"), false, key(0)},
      {"fraction", body("12.0"), false, key(0)},
      {"exponent", body("1e1"), false, key(0)},
      {"string", body(R"("12")"), false, key(0)},
      {"truth value", body("true"), false, key(0)},
      {"object", body("{}"), false, key(0)},
      {"Template takes only true or false", R"({"cloudEvent":{"data":{"Template":1,"Key":4}}})",
       false, key(4)},
      {"text takes only strings", R"({"cloudEvent":{"id":5,"data":{"Key":4}}})", false, key(4)},
      {"cloudEvent as an array", R"({"cloudEvent":[{"id":"a"}]})", false,
       [](const CloudEventReceived& r) { EXPECT_TRUE(isEmpty(r)); }},
      {"data as a string, the rest decoded", R"({"cloudEvent":{"id":"a","data":"x","source":"s"}})",
       false,
       [](const CloudEventReceived& r) {
         // The id stands before the wrong data and the source after it; both must arrive, which
         // shows that the bad value is skipped as a unit.
         EXPECT_EQ(r.CloudEvent.ID, "a");
         EXPECT_EQ(r.CloudEvent.Source, "s");
       }},
      {"members decoded before and after a wrong type stay filled",
       R"({"cloudEvent":{"id":"a","data":{"Key":"12","ChainId":7,"Template":true},"source":"s"}})",
       false,
       [](const CloudEventReceived& r) {
         EXPECT_EQ(r.CloudEvent.ID, "a");
         EXPECT_EQ(r.CloudEvent.Data.ChainID, 7);
         EXPECT_TRUE(r.CloudEvent.Data.Template);
         EXPECT_EQ(r.CloudEvent.Source, "s");
         // "12" is not converted to a number. Its neighbours ChainId and Template, which follow it
         // inside the same object, are still decoded.
         EXPECT_EQ(r.CloudEvent.Data.Key, 0);
       }},
      {"configChanges of a wrong type is present but empty",
       R"({"cloudEvent":{"data":{"configChanges":"x"}}})", false,
       [](const CloudEventReceived& r) {
         // The optional is created even though its value cannot be decoded, so being present does
         // not prove that the decoding succeeded; the status has to be checked for that.
         ASSERT_TRUE(r.CloudEvent.Data.ConfigChanges.has_value());
         EXPECT_EQ(r.CloudEvent.Data.ConfigChanges->Modified, "");
       }},
      {"opaque members take any value",
       R"({"cloudEvent":{"data":{"Ds":"x","Dvs":[1,{"a":null}],"Net":false}}})", true,
       [](const CloudEventReceived& r) {
         // Opaque members hold JSON text rather than a decoded value, hence the quotes inside Ds.
         // Removing them would make the text "x" impossible to print back as JSON.
         EXPECT_EQ(r.CloudEvent.Data.Ds, R"("x")");
         EXPECT_EQ(r.CloudEvent.Data.Dvs, R"([1,{"a":null}])");
         EXPECT_EQ(r.CloudEvent.Data.Net, "false");
       }},
  });
}

// Both members are wrong, and the one met first in the body is reported. ChainId comes before Key
// in the printed order, so the order of the record plays no part. The number is quoted as sent,
// 12.0 and not 12.
TEST(Decode, FirstTypeErrorIsReported) {
  CloudEventReceived got;
  const Status st = Decode(R"({"cloudEvent":{"data":{"Key":12.0,"ChainId":"x"}}})", got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "json: cannot unmarshal number 12.0 into field cloudEvent.data.Key of type int64");
}

// The message has two shapes: a mismatch at the top names only the record type, one further down
// also gives the dotted path of keys. Numbers are repeated in the text, while arrays and strings
// are named by kind only.
TEST(Decode, TypeErrorsNameTheRecord) {
  const struct {
    std::string_view body, want;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type CloudEventReceived"},
      {R"({"cloudEvent":{"data":"x"}})",
       "json: cannot unmarshal string into field cloudEvent.data of type EventData"},
      {R"({"cloudEvent":{"data":{"Vm":{"Vm":7}}}})",
       "json: cannot unmarshal number 7 into field cloudEvent.data.Vm.Vm of type "
       "ManagedObjectReference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CloudEventReceived got;
    const Status st = Decode(c.body, got);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // The same kind of failure with the other record, so the type name has to come from the record
  // being decoded.
  ImportReceived import;
  const Status st = Decode(R"("web01")", import);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal string into value of type ImportReceived");
}

// Text that is valid JSON but not valid Unicode is accepted, with U+FFFD (EF BF BD) put in for the
// bad parts. An unpaired surrogate escape gives one replacement, invalid UTF-8 gives one for each
// byte.
TEST(Decode, StringsDecodeEscapesAndReplaceInvalidUtf8) {
  const struct {
    std::string_view name;
    std::string literal;  // the JSON string as sent
    // An owning string, so that the last row can hold a NUL: std::string("a\0b", 3) keeps all
    // three bytes, where a plain literal would end after the a.
    std::string want;
  } cases[] = {
      {"plain", R"("web01")", "web01"},
      {"escapes", R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud800")", "\xEF\xBF\xBD"},
      {"lone low surrogate", R"("\udc00x")", "\xEF\xBF\xBDx"},
      {"high surrogate before a plain escape", R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"two high surrogates", R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid UTF-8 kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray byte",
       "\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence: one U+FFFD per byte", "\"a\xE2\x82z\"", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"overlong form", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL by escape", R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudEventReceived got;
    ASSERT_TRUE(Decode(R"({"cloudEvent":{"id":)" + c.literal + "}}", got).has_value());
    EXPECT_EQ(got.CloudEvent.ID, c.want);
  }
}

TEST(Decode, ConfigSpecKeepsItsExactText) {
  CloudEventReceived got;
  // Holds what a parse into a tree and back would tend to lose: a repeated key "b", the spellings
  // 1.0, 1e3 and -0, uneven blanks and a line break.
  const std::string spec = "{\"b\": 1.0, \"a\":[1e3 ,-0],\n \"b\":\"<&>\"}";
  ASSERT_TRUE(Decode(R"({"cloudEvent":{"data":{"configSpec":)" + spec + "}}}", got).has_value());
  ASSERT_TRUE(got.CloudEvent.Data.ConfigSpec.has_value());
  // The stored text is the slice of the body byte for byte, blanks included. Normalising happens
  // at printing, not here.
  EXPECT_EQ(*got.CloudEvent.Data.ConfigSpec, spec);
  // Printed with its white space normalised, members (repeated ones too) and numbers as sent.
  const std::string printed = json(got.CloudEvent.Data, /*escape_html=*/true);
  EXPECT_NE(printed.find(R"("configSpec":{"b":1.0,"a":[1e3,-0],"b":"\u003c\u0026\u003e"})"),
            std::string::npos)
      << printed;
}

// The counterpart of EventCase for the import record, with the same rule that the check runs after
// a failure as well and may be null.
struct ImportCase {
  std::string_view name;
  std::string body;
  bool ok;
  std::function<void(const ImportReceived&)> check;
};

// Import records stand at the top of the body without a wrapper key, and follow the same key, null
// and type rules as events. ProvisionedDisk is the floating-point member, so it takes 4, 1.5e2 and
// 40.5, which the integer members would not all accept.
TEST(Decode, ImportRecord) {
  const ImportCase cases[] = {
      {"all members",
       R"({"Name":"web01","Vcenter":"vc1","VmId":"vm-42","InitialRam":4096,"PowerState":1,)"
       R"("CreationTime":1726462379,"InitialVcpus":2,"ProvisionedDisk":40.5,"Folder":"/DC1/vm",)"
       R"("ResourcePool":"Resources","Datacenter":"DC1","Cluster":"C1"})",
       true,
       [](const ImportReceived& r) {
         EXPECT_EQ(r.Name, "web01");
         EXPECT_EQ(r.Vcenter, "vc1");
         EXPECT_EQ(r.VmId, "vm-42");
         EXPECT_EQ(r.InitialRam, 4096);
         EXPECT_EQ(r.PowerState, 1);
         EXPECT_EQ(r.CreationTime, 1726462379);
         EXPECT_EQ(r.InitialVcpus, 2);
         // Exact comparison is fine here, since 40.5 has an exact binary form; so do 4.0 and 150.0
         // in the rows below.
         EXPECT_EQ(r.ProvisionedDisk, 40.5);
         EXPECT_EQ(r.Folder, "/DC1/vm");
         EXPECT_EQ(r.ResourcePool, "Resources");
         EXPECT_EQ(r.Datacenter, "DC1");
         EXPECT_EQ(r.Cluster, "C1");
       }},
      {"lower-case keys", R"({"vmid":"vm-1","datacenter":"DC","initialvcpus":4})", true,
       [](const ImportReceived& r) {
         EXPECT_EQ(r.VmId, "vm-1");
         EXPECT_EQ(r.Datacenter, "DC");
         EXPECT_EQ(r.InitialVcpus, 4);
       }},
      {"InitialRam with a fraction", R"({"VmId":"vm-1","InitialRam":4096.5})", false,
       [](const ImportReceived& r) {
         // The refused number comes after VmId, which stays filled; 4096.5 is not cut down to
         // 4096.
         EXPECT_EQ(r.VmId, "vm-1");
         EXPECT_EQ(r.InitialRam, 0);
       }},
      {"InitialRam 4096.0", R"({"InitialRam":4096.0})", false, nullptr},
      {"ProvisionedDisk takes any number", R"({"ProvisionedDisk":4})", true,
       [](const ImportReceived& r) { EXPECT_EQ(r.ProvisionedDisk, 4.0); }},
      {"ProvisionedDisk exponent", R"({"ProvisionedDisk":1.5e2})", true,
       [](const ImportReceived& r) { EXPECT_EQ(r.ProvisionedDisk, 150.0); }},
      {"ProvisionedDisk underflow reads as 0", R"({"ProvisionedDisk":1e-400})", true,
       [](const ImportReceived& r) { EXPECT_EQ(r.ProvisionedDisk, 0.0); }},
      {"ProvisionedDisk beyond the float range", R"({"ProvisionedDisk":1e400})", false,
       [](const ImportReceived& r) { EXPECT_EQ(r.ProvisionedDisk, 0.0); }},
      {"ProvisionedDisk with a huge negative exponent",
       R"({"ProvisionedDisk":1e-99999999999999999999})", true,
       [](const ImportReceived& r) { EXPECT_EQ(r.ProvisionedDisk, 0.0); }},
      {"ProvisionedDisk with a huge exponent", R"({"ProvisionedDisk":1e99999999999999999999})",
       false, nullptr},
      {"ProvisionedDisk as a string", R"({"ProvisionedDisk":"40"})", false, nullptr},
      {"null at the top", "null", true,
       [](const ImportReceived& r) { EXPECT_EQ(json(r), json(ImportReceived{})); }},
  };
  // The exponent rows differ by direction: too small reads as 0 and succeeds, too large fails. An
  // exponent of twenty nines does not fit in 64 bits, so its sign must decide the outcome even
  // when its value cannot be held.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.body);
    ImportReceived got;
    const Status st = Decode(c.body, got);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? std::string("decoded") : st.error().Text());
    if (c.check) c.check(got);
  }
}

// A request's headers, names in the letter case given.
http::Fields fields(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  http::Fields out;
  // Inserts without replacing, because the repeated-header rows pass both ce-id and CE-ID and need
  // both to reach Decode.
  for (const auto& [name, value] : list) out.insert(name, value);
  return out;
}

// The media type that marks a body as a whole event, attributes and data together. Decode must
// recognise it in any letter case and with parameters after it, such as a charset.
constexpr std::string_view kStructured = "application/cloudevents+json";

// The shape is chosen in steps, and the first match wins: a cloudEvent key in the body, then the
// structured Content-Type, then any ce- header, then attribute keys at the top of the body, and
// finally the wrapper again. For example, a body with id "a" plus a ce-source header is read as
// binary, so id stays empty and the source is "hs".
TEST(DecodeRequest, ShapeByWrapperKeyThenHeadersThenAttributeKeys) {
  // A whole event without its wrapper key. The rows reuse it wrapped, structured by header and
  // structured by its keys, expecting the same three values each time.
  const std::string event = R"({"id":"a","source":"s","data":{"Key":3}})";
  const std::string data = R"({"Key":3,"Vm":{"Name":"web"}})";
  const struct {
    std::string_view name;
    std::string body;
    http::Fields headers;
    std::string id, source;  // as decoded
    int64_t key;
  } cases[] = {
      {"wrapper: headers not read", R"({"cloudEvent":)" + event + "}",
       fields({{"Content-Type", kStructured}, {"ce-id", "h"}, {"ce-source", "hs"}}), "a", "s", 3},
      {"wrapper key in another letter case", R"({"CloudEvent":)" + event + "}", {}, "a", "s", 3},
      {"structured by Content-Type: ce- headers not read", event,
       fields({{"content-type", "Application/CloudEvents+JSON ; charset=UTF-8"},
               {"ce-id", "h"},
               {"ce-source", "hs"}}),
       "a", "s", 3},
      {"structured by Content-Type without attributes", R"({"data":{"Key":3}})",
       fields({{"Content-Type", kStructured}}), "", "", 3},
      {"binary: attributes from headers in any letter case", data,
       fields({{"Content-Type", "application/json"}, {"CE-ID", "h"}, {"Ce-Source", "hs"}}), "h",
       "hs", 3},
      {"binary: attributes in the body are no attributes", R"({"id":"a","source":"s","Key":3})",
       fields({{"ce-source", "hs"}}), "", "hs", 3},
      {"binary by an extension header alone", data, fields({{"ce-knativearrivaltime", "x"}}), "",
       "", 3},
      {"binary with null for the data", "null", fields({{"ce-id", "h"}, {"ce-source", "hs"}}), "h",
       "hs", 0},
      {"structured by its attribute keys", event, fields({{"Content-Type", "application/json"}}),
       "a", "s", 3},
      {"structured by a key in another letter case",
       R"({"ID":"a","data":{"Key":3}})",
       {},
       "a",
       "",
       3},
      {"structured by specversion alone",
       R"({"specversion":"1.0","data":{"Key":3}})",
       {},
       "",
       "",
       3},
      {"other keys: the wrapper, which finds nothing",
       R"({"Key":3,"data":{"Key":4}})",
       {},
       "",
       "",
       0},
      {"null: the wrapper", "null", {}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudEventReceived got;
    // This form of Decode also takes the headers and picks the shape; the form without headers
    // used above reads the wrapper only. ASSERT_OK leaves the test at the first row that fails to
    // decode.
    ASSERT_OK(Decode(c.body, c.headers, got));
    EXPECT_EQ(got.CloudEvent.ID, c.id);
    EXPECT_EQ(got.CloudEvent.Source, c.source);
    // The row with other keys has Key 3 at the top and Key 4 in data, and must give 0: data alone
    // does not count as an attribute key, so the body is read as a wrapper that lacks its
    // cloudEvent member.
    EXPECT_EQ(got.CloudEvent.Data.Key, c.key);
  }
}

// In binary mode the body is the data alone, so the Key at its top fills Data.Key, while the
// attributes come from headers and are kept as text: the id is "41" and the time keeps its seven
// decimals.
TEST(DecodeRequest, BinaryAttributesFromEveryHeader) {
  CloudEventReceived got;
  ASSERT_OK(Decode(R"({"Key":3})",
                   fields({{"ce-specversion", "1.0"},
                           {"ce-id", "41"},
                           {"ce-source", "vcsim.default.svc.cluster.local"},
                           {"ce-type", "com.vmware.vsphere.VmPoweredOffEvent.v0"},
                           {"ce-time", "2022-03-21T16:35:39.3101747Z"}}),
                   got));
  EXPECT_EQ(got.CloudEvent.Specversion, "1.0");
  EXPECT_EQ(got.CloudEvent.ID, "41");
  EXPECT_EQ(got.CloudEvent.Source, "vcsim.default.svc.cluster.local");
  EXPECT_EQ(got.CloudEvent.Type, "com.vmware.vsphere.VmPoweredOffEvent.v0");
  EXPECT_EQ(got.CloudEvent.Time, "2022-03-21T16:35:39.3101747Z");
  EXPECT_EQ(got.CloudEvent.Data.Key, 3);
}

// Quotes are removed first, then percent escapes are decoded, and the result must be valid UTF-8.
// The order matters for "%22" in quotes: the decoded quote is content, not a closing mark. Text
// after the closing quote is kept, so "a\"b" c gives a"b c. Unlike in JSON strings, bad bytes are
// refused instead of replaced.
TEST(DecodeRequest, BinaryHeaderValuesAreUnquotedAndPercentDecoded) {
  const struct {
    std::string_view value;
    std::optional<std::string> want;  // nullopt: the request does not decode
  } cases[] = {
      {"https://vcenter.local/sdk", "https://vcenter.local/sdk"},
      {"Euro%20%E2%82%AC", "Euro \xE2\x82\xAC"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%41", "A"},
      {R"("a b")", "a b"},
      {R"("a\"b" c)", "a\"b c"},
      {R"("%22")", "\""},
      {"100%", std::nullopt},
      {"%G1", std::nullopt},
      {"%C0%A0", std::nullopt},  // an overlong blank
      {"%FF", std::nullopt},
      {R"("open)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CloudEventReceived got;
    // The body {} has no key that selects a shape, so the ce- headers make this a binary request.
    const Status st = Decode("{}", fields({{"ce-id", "a"}, {"ce-source", c.value}}), got);
    ASSERT_EQ(st.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got.CloudEvent.Source, *c.want);
    } else {
      // One message serves a broken escape, invalid UTF-8 and an unclosed quote alike, and it
      // names the header concerned.
      EXPECT_EQ(st.error().Text(), "ce-source header is not percent-encoded UTF-8");
    }
  }
}

// The id shows how far each failure got. A syntax error or a repeated attribute header fails
// before any attribute is stored, but a wrong type in the data is found after the headers were
// applied, so "h" stays. A batch is refused, although its array holds a well-formed event.
TEST(DecodeRequest, FailuresAsForTheWrapper) {
  const struct {
    std::string_view name;
    std::string body;
    http::Fields headers;
    std::string id;  // as far as decoded
  } cases[] = {
      {"syntax error in binary mode: nothing filled", "{", fields({{"ce-id", "h"}}), ""},
      {"wrong type in the data: the attributes stay", R"({"Key":"3"})", fields({{"ce-id", "h"}}),
       "h"},
      {"repeated attribute header", "{}", fields({{"ce-id", "h"}, {"CE-ID", "i"}}), ""},
      {"structured array", "[]", fields({{"Content-Type", kStructured}}), ""},
      {"batch", R"([{"id":"a"}])", fields({{"Content-Type", "application/cloudevents-batch+json"}}),
       ""},
      {"structured with a wrong type", R"({"id":"a","data":{"Key":1.5}})", {}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudEventReceived got;
    EXPECT_FALSE(Decode(c.body, c.headers, got).has_value());
    EXPECT_EQ(got.CloudEvent.ID, c.id);
  }
  // The two names differ only in letter case and count as the same attribute. The message gives
  // the name in lower case.
  CloudEventReceived got;
  const Status st = Decode("{}", fields({{"ce-id", "h"}, {"CE-ID", "i"}}), got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "repeated ce-id header");
}

// Decode accepts events that lack an id or source, as several shape rows above show, so this check
// is a separate step that a caller has to make. With both missing, one message names the two,
// source first.
TEST(CheckIdentity, NamesWhatIsMissing) {
  const struct {
    std::string id, source;
    std::optional<std::string> error;
  } cases[] = {
      {"a", "s", std::nullopt},
      {"a", "", "CloudEvent has no source"},
      {"", "s", "CloudEvent has no id"},
      {"", "", "CloudEvent has no source and no id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.source);
    CloudEvent event;
    event.ID = c.id;
    event.Source = c.source;
    const Status st = CheckIdentity(event);
    // Must be an ASSERT: if the call succeeded where an error was expected, reading st.error()
    // below would not be allowed.
    ASSERT_EQ(st.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(st.error().Text(), *c.error);
    }
  }
}

// Pins key names, order and defaults of the printed form. Absent optional members print as null
// instead of being left out, and nested records print in full even when empty. The tests that
// compare records through json() rest on this.
TEST(JsonForm, EveryMemberInOrderUnderItsKey) {
  EXPECT_EQ(
      json(CloudEventReceived{}),
      R"({"cloudEvent":{"id":"","specversion":"","source":"","type":"","time":"",)"
      R"("data":{"ChainId":0,"ChangeTag":"","ComputeResource":{"ComputeResource":{"Type":"",)"
      R"("Value":""},"Name":""},"CreatedTime":"","Datacenter":{"Datacenter":{"Type":"",)"
      R"("Value":""},"Name":""},"Ds":null,"Dvs":null,"FullFormattedMessage":"",)"
      R"("Host":{"Host":{"Type":"","Value":""},"Name":""},"Key":0,"Net":null,)"
      R"("SrcTemplate":{"Name":"","Vm":{"Type":"","Value":""}},"Template":false,"UserName":"",)"
      R"("Vm":{"Name":"","Vm":{"Type":"","Value":""}},"configSpec":null,"configChanges":null}}})");
  // The floating-point ProvisionedDisk prints its zero as 0, without a decimal point.
  EXPECT_EQ(json(ImportReceived{}),
            R"({"Name":"","Vcenter":"","VmId":"","InitialRam":0,"PowerState":0,"CreationTime":0,)"
            R"("InitialVcpus":0,"ProvisionedDisk":0,"Folder":"","ResourcePool":"",)"
            R"("Datacenter":"",)"
            R"("Cluster":""})");
}

// Records with every member set, in each form their description gives: JSON (log and
// printer), the Go value text of answers and the text log form.
TEST(RecordForms, EveryMemberSetInEachForm) {
  CloudEventReceived event;
  // Filled by position, so the values follow the declared member order: id, specversion, source,
  // type, time, data. Reordering members of the same type would still compile and shift the values
  // silently; the expected texts below would then fail.
  event.CloudEvent = {
      "id-1", "1.0", "https://vc/sdk", "com.vmware.event.router/event", "2024-09-16T04:12:59Z", {}};
  EventData& d = event.CloudEvent.Data;
  d.ChainID = 7;
  d.ChangeTag = "tag";
  // The order inside the nested records differs: here the reference comes first and the name
  // second, while SrcTemplate and VM take the name first.
  d.ComputeResource = {{"ClusterComputeResource", "domain-c8"}, "CL"};
  d.CreatedTime = "2024-09-16T04:12:58.1Z";
  d.Datacenter = {{"Datacenter", "datacenter-2"}, "DC"};
  // Has to be valid JSON text, since it is printed as a value and not as a quoted string.
  d.Ds = R"({"Name":"ds1"})";
  d.FullFormattedMessage = "Reconfigured <web01> & more";
  d.Host = {{"HostSystem", "host-9"}, "esx1"};
  d.Key = 99;
  // Dvs is left absent between these assignments, which is why the expected texts show null for it
  // in JSON and <nil> in the other two forms.
  d.Net = "[]";
  d.SrcTemplate = {"tmpl", {"VirtualMachine", "vm-1"}};
  d.Template = true;
  d.UserName = "VSPHERE.LOCAL\\admin";
  d.VM = {"web01", {"VirtualMachine", "vm-42"}};
  d.ConfigSpec = R"({"numCPUs":4})";
  d.ConfigChanges = ConfigChangesReceived{"numCPUs: 2 -> 4"};
  const ImportReceived import{"web01", "vc1", "vm-42",   4096,        1,     1726462379,
                              2,       40.5,  "/DC1/vm", "Resources", "DC1", "C1"};

  // Each row gives one value and its three printed forms. Adjacent raw literals join without a
  // gap, so a break inside a word, as in ClusterComputeResource, adds nothing to the text.
  const struct {
    std::string_view name;
    log::Value value;
    std::string_view json, go, text;
  } cases[] = {
      {"event", log::Value(event),
       R"({"cloudEvent":{"id":"id-1","specversion":"1.0","source":"https://vc/sdk",)"
       R"("type":"com.vmware.event.router/event","time":"2024-09-16T04:12:59Z",)"
       R"("data":{"ChainId":7,"ChangeTag":"tag","ComputeResource":{"ComputeResource":{"Type":"Clu)"
       R"(sterComputeResource","Value":"domain-c8"},"Name":"CL"},)"
       R"("CreatedTime":"2024-09-16T04:12:58.1Z","Datacenter":{"Datacenter":{"Type":"Datacenter",)"
       R"("Value":"datacenter-2"},"Name":"DC"},"Ds":{"Name":"ds1"},"Dvs":null,)"
       R"("FullFormattedMessage":"Reconfigured <web01> & more",)"
       R"("Host":{"Host":{"Type":"HostSystem","Value":"host-9"},"Name":"esx1"},"Key":99,"Net":[],)"
       R"("SrcTemplate":{"Name":"tmpl","Vm":{"Type":"VirtualMachine","Value":"vm-1"}},)"
       R"("Template":true,"UserName":"VSPHERE.LOCAL\\admin","Vm":{"Name":"web01",)"
       R"("Vm":{"Type":"VirtualMachine","Value":"vm-42"}},"configSpec":{"numCPUs":4},)"
       R"("configChanges":{"modified":"numCPUs: 2 -> 4"}}}})",
       R"({{id-1 1.0 https://vc/sdk com.vmware.event.router/event 2024-09-16T04:12:59Z {7 tag )"
       R"({{ClusterComputeResource domain-c8} CL} 2024-09-16T04:12:58.1Z {{Datacenter )"
       R"(datacenter-2} DC} {"Name":"ds1"} <nil> Reconfigured <web01> & more {{HostSystem )"
       R"(host-9} esx1} 99 [] {tmpl {VirtualMachine vm-1}} true VSPHERE.LOCAL\admin {web01 )"
       R"({VirtualMachine vm-42}} {"numCPUs":4} &{numCPUs: 2 -> 4}}}})",
       R"("{CloudEvent:{ID:id-1 Specversion:1.0 Source:https://vc/sdk )"
       R"(Type:com.vmware.event.router/event Time:2024-09-16T04:12:59Z Data:{ChainID:7 )"
       R"(ChangeTag:tag ComputeResource:{ComputeResource:{Type:ClusterComputeResource )"
       R"(Value:domain-c8} Name:CL} CreatedTime:2024-09-16T04:12:58.1Z )"
       R"(Datacenter:{Datacenter:{Type:Datacenter Value:datacenter-2} Name:DC} )"
       R"(Ds:{\"Name\":\"ds1\"} Dvs:<nil> FullFormattedMessage:Reconfigured <web01> & more )"
       R"(Host:{Host:{Type:HostSystem Value:host-9} Name:esx1} Key:99 Net:[] )"
       R"(SrcTemplate:{Name:tmpl VM:{Type:VirtualMachine Value:vm-1}} Template:true )"
       R"(UserName:VSPHERE.LOCAL\\admin VM:{Name:web01 VM:{Type:VirtualMachine Value:vm-42}} )"
       R"(ConfigSpec:{\"numCPUs\":4} ConfigChanges:&{Modified:numCPUs: 2 -> 4}}}}")"},
      {"import", log::Value(import),
       R"({"Name":"web01","Vcenter":"vc1","VmId":"vm-42","InitialRam":4096,"PowerState":1,)"
       R"("CreationTime":1726462379,"InitialVcpus":2,"ProvisionedDisk":40.5,"Folder":"/DC1/vm",)"
       R"("ResourcePool":"Resources","Datacenter":"DC1","Cluster":"C1"})",
       R"({web01 vc1 vm-42 4096 1 1726462379 2 40.5 /DC1/vm Resources DC1 C1})",
       R"("{Name:web01 Vcenter:vc1 VmId:vm-42 InitialRam:4096 PowerState:1 )"
       R"(CreationTime:1726462379 InitialVcpus:2 ProvisionedDisk:40.5 Folder:/DC1/vm )"
       R"(ResourcePool:Resources Datacenter:DC1 Cluster:C1}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json(c.value), c.json);
    // This form lists values without member names or quotes and leaves the backslash in UserName
    // single. A present ConfigChanges shows as &{...}, the way Go prints a pointer to a struct.
    EXPECT_EQ(log::GoValue(c.value), c.go);
    std::string text;
    log::AppendText(text, c.value);
    // The log text uses member names such as ID and VM, not the JSON keys id and Vm. Because it
    // contains blanks and quotes, the whole value is quoted, which doubles the backslash in
    // UserName and escapes the quotes of opaque text.
    EXPECT_EQ(text, c.text);
  }
}

TEST(JsonForm, EscapingOfHtmlCharactersDependsOnTheWriter) {
  CloudEventReceived r;
  r.CloudEvent.ID = "<a&b>";
  r.CloudEvent.Data.ConfigChanges = ConfigChangesReceived{"x -> y"};
  const std::string log_form = json(r, false);
  const std::string printer_form = json(r, true);
  EXPECT_NE(log_form.find(R"("id":"<a&b>")"), std::string::npos) << log_form;
  EXPECT_NE(log_form.find(R"("configChanges":{"modified":"x -> y"})"), std::string::npos);
  EXPECT_NE(printer_form.find(R"("id":"\u003ca\u0026b\u003e")"), std::string::npos);
  EXPECT_NE(printer_form.find(R"("modified":"x -\u003e y")"), std::string::npos);
}

// The samples as their origin wrote them; bare vCenter events get the CloudEvent attributes that
// travelled in their headers.
std::string wrappedSample(const std::string& file) {
  const std::string text = testing::ReadFile(testing::SourceDir() / "tests/data/samples" / file);
  // Tells the two kinds of sample apart by a plain text search for "data" in quotes. A new sample
  // of a bare event must therefore not contain that text anywhere, or it would be wrapped without
  // attributes and without its data level.
  const bool bare = text.find("\"data\"") == std::string::npos;
  if (!bare) return R"({"cloudEvent": )" + text + "}";
  return R"({"cloudEvent": {"id":"41","source":"https://vcenter.local/sdk","specversion":"1.0",)"
         R"("time":"2022-03-21T16:35:39.3101747Z","data": )" +
         text + "}}";
}

TEST(Samples, RealPayloadsDecode) {
  const struct {
    std::string file;
    // A 0 marks rows whose key, machine and datacenter are not compared. The value is free for
    // this use because every sample must decode to a Key other than 0.
    int64_t key;
    std::string vm;
    std::string datacenter;
    bool config_changes;
  } cases[] = {
      {"DrsVmPoweredOnEvent.veba-docs-eventspec-body.json", 280034, "vm-2073", "jarvis-lab", false},
      {"DrsVmPoweredOnEvent.veba-kn-py-vm-attr.json", 992270, "vm-596", "Datacenter", false},
      {"VmDeployedEvent.veba-cbc-slack-pr.json", 9902, "vm-56", "testDC", false},
      {"VmPoweredOffEvent.sources-for-knative-readme-body.json", 41, "vm-57", "DC0", false},
      {"VmPoweredOffEvent.veba-kn-go-echo.json", 9902, "vm-56", "testDC", false},
      {"VmReconfiguredEvent.veba-pagerduty-invalid1.json", 22273, "vm-1047", "RegionA01", true},
      {"VmReconfiguredEvent.veba-pagerduty-testdata.json", 22273, "vm-1047", "RegionA01", true},
      {"VmReconfiguredEvent.veba-pcli-pg-check.json", 0, "", "", true},
      {"VmReconfiguredEvent.veba-prefilter-unittest.json", 0, "", "", true},
      {"VmRemovedEvent.veba-cbc-slack-pr.json", 0, "", "", false},
      {"VmRemovedEvent.veba-ps-email.json", 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string body = wrappedSample(c.file);
    CloudEventReceived got;
    ASSERT_OK(Decode(body, got));
    const EventData& d = got.CloudEvent.Data;
    EXPECT_NE(d.Key, 0);
    EXPECT_FALSE(d.CreatedTime.empty());
    if (c.key != 0) {
      EXPECT_EQ(d.Key, c.key);
      EXPECT_EQ(d.VM.VM.Value, c.vm);
      EXPECT_EQ(d.Datacenter.Name, c.datacenter);
    }
    // Compared for all rows, the ones marked with 0 included.
    EXPECT_EQ(d.ConfigChanges.has_value(), c.config_changes);
    // "Ds", "Net", "Dvs" arrive as null in VM events.
    EXPECT_FALSE(d.Ds.has_value());
    // The JSON form decodes back to the same record.
    const std::string form = json(got);
    CloudEventReceived again;
    ASSERT_OK(Decode(form, again));
    // Compares the two printed texts and not the records: the first printing normalises blanks
    // inside opaque members, so a ConfigSpec in the second record may differ from the first in its
    // bytes while both print alike.
    EXPECT_EQ(json(again), form);
  }
}

// Checks one sample in depth, down to text that must survive unchanged from the file.
TEST(Samples, ReconfigurationKeepsSpecAndChanges) {
  CloudEventReceived got;
  ASSERT_OK(Decode(wrappedSample("VmReconfiguredEvent.veba-pagerduty-testdata.json"), got));
  const EventData& d = got.CloudEvent.Data;
  EXPECT_EQ(got.CloudEvent.ID, "cd554bf6-12c3-4252-98ea-336c36a76211");
  EXPECT_EQ(got.CloudEvent.Time, "2020-09-15T21:03:03.279291772Z");
  EXPECT_EQ(d.ChainID, 22272);
  EXPECT_EQ(d.UserName, "VSPHERE.LOCAL\\Administrator");
  EXPECT_EQ(d.ComputeResource.ComputeResource.Value, "domain-c1006");
  ASSERT_TRUE(d.ConfigChanges.has_value());
  // Modified is an ordinary string, so its escaped line breaks arrive as real ones, and trailing
  // blanks and newlines are not trimmed.
  EXPECT_EQ(d.ConfigChanges->Modified, "config.memoryHotAddEnabled: true -> false; \n\n");
  ASSERT_TRUE(d.ConfigSpec.has_value());
  // ConfigSpec keeps the indentation of the sample file, so reformatting that file or changing its
  // line ends breaks this and the next line.
  EXPECT_TRUE(d.ConfigSpec->starts_with("{\n        \"ChangeVersion\": \"\","));
  EXPECT_TRUE(d.ConfigSpec->ends_with("\"MigrateEncryption\": \"\"\n      }"));
}

// A forwarder's choice of shape changes nothing in the record.
TEST(Samples, EveryShapeDecodesToTheSameRecord) {
  // Returns the file as it is, unlike wrappedSample, because the loops below put the same text
  // into different shapes themselves.
  const auto read = [](const std::string& file) {
    return testing::ReadFile(testing::SourceDir() / "tests/data/samples" / file);
  };
  // These samples carry their attributes at the top level. The same text is sent wrapped, with the
  // structured Content-Type, and with application/json, where no ce- header exists and the
  // attribute keys must decide.
  for (const std::string file :
       {"DrsVmPoweredOnEvent.veba-kn-py-vm-attr.json", "VmDeployedEvent.veba-cbc-slack-pr.json",
        "VmPoweredOffEvent.veba-kn-go-echo.json",
        "VmReconfiguredEvent.veba-pagerduty-invalid1.json",
        "VmReconfiguredEvent.veba-pagerduty-testdata.json",
        "VmReconfiguredEvent.veba-prefilter-unittest.json",
        "VmRemovedEvent.veba-cbc-slack-pr.json"}) {
    SCOPED_TRACE(file);
    const std::string text = read(file);
    CloudEventReceived wrapped, structured, plain;
    ASSERT_OK(Decode(R"({"cloudEvent":)" + text + "}", {}, wrapped));
    ASSERT_OK(Decode(text, fields({{"Content-Type", kStructured}}), structured));
    ASSERT_OK(Decode(text, fields({{"Content-Type", "application/json"}}), plain));
    EXPECT_EQ(json(structured), json(wrapped));
    EXPECT_EQ(json(plain), json(wrapped));
    // Guards against a hollow pass: three records that all stayed empty would print the same and
    // satisfy the two comparisons above.
    EXPECT_NE(wrapped.CloudEvent.Data.Key, 0);
  }
  // These samples are bare event data, so their attributes must come from outside: written into
  // the wrapper by hand on one side, sent as ce- headers on the other. The three values must match
  // in both places; attributes given in neither stay empty in both records.
  for (const std::string file :
       {"DrsVmPoweredOnEvent.veba-docs-eventspec-body.json",
        "VmPoweredOffEvent.sources-for-knative-readme-body.json",
        "VmReconfiguredEvent.veba-pcli-pg-check.json", "VmRemovedEvent.veba-ps-email.json"}) {
    SCOPED_TRACE(file);
    const std::string text = read(file);
    CloudEventReceived wrapped, binary;
    ASSERT_OK(Decode(R"({"cloudEvent":{"id":"41","source":"vc","type":"t","data":)" + text + "}}",
                     {}, wrapped));
    ASSERT_OK(
        Decode(text, fields({{"Ce-Id", "41"}, {"Ce-Source", "vc"}, {"ce-type", "t"}}), binary));
    EXPECT_EQ(json(binary), json(wrapped));
    EXPECT_NE(binary.CloudEvent.Data.Key, 0);
  }
}

// The syntax check agrees with Boost.JSON (lenient about UTF-8 like us) on every case above
// that has no lone surrogate escape, which Boost rejects and we replace.
TEST(Validate, AgreesWithBoostJson) {
  // Small bodies, mostly aimed at one grammar rule each. Some are about syntax as opposed to
  // range: 9223372036854775808 is a well-formed JSON number although Decode refuses it for an
  // int64 member.
  const std::string bodies[] = {
      "",
      "null",
      " {} ",
      "{} {}",
      "[1,2,]",
      "[01]",
      "[-]",
      "[1.]",
      "[1e]",
      "[1e+]",
      "[-0.0e-0]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{,}",
      "[\"\\q\"]",
      "[\"\\u12G4\"]",
      "[\"\x01\"]",
      "[\"\xff\"]",
      "[tru]",
      "[nulll]",
      "[true false]",
      "{\"a\":{\"b\":[{}]}}",
      "\f[]",
      "[\"\\u00e9\"]",
      "{\"\":0}",
      "[1]]",
      "[[1]",
      "{\"a\":1}}",
      "9223372036854775808",
      "-",
      "\"abc",
      "[1e400]",
  };
  boost::json::parse_options opts;
  // Needed for the body holding the byte FF: Boost.JSON rejects invalid UTF-8 by default, whereas
  // the check under test leaves such bytes to be replaced during decoding.
  opts.allow_invalid_utf8 = true;
  // Gives both parsers the same nesting limit, so that a deeper body added later does not fail on
  // Boost's much lower default.
  opts.max_depth = json::kMaxDepth;
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    // With an error code the parser reports failures here instead of throwing.
    boost::system::error_code ec;
    (void)boost::json::parse(b, ec, {}, opts);
    // Only acceptance is compared, not the kind or place of the error. The message shown on a
    // mismatch is Boost's view of the body.
    EXPECT_EQ(json::Validate(b).has_value(), !ec) << ec.message();
  }
}

}  // namespace
}  // namespace pelorn::models
