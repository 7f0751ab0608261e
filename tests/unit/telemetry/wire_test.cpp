/*
 * Checks the exact text telemetry sends: the addresses and key taken from a DSN, event ids,
 * version names, the authentication text, and the JSON and envelope forms. Each test calls plain
 * functions and compares their results, mostly as whole strings, so a change of one byte in such a
 * string fails here. The tests share no state and can run in any order.
 */
#include "telemetry/wire.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "telemetry/log_records.h"
#include "telemetry/telemetry.h"

namespace launcher {
namespace {

TEST(Dsn, ParsesTheProjectAddressOrTurnsTelemetryOff) {
  struct Case {
    const char* dsn;
    bool valid;
    const char* store;
    const char* envelope;
    const char* key;
  };
  // Blanks around the address are trimmed and the whole path after the host is the project, so
  // "p/q" gives "/api/p/q/store/". After the two blank rows, each invalid row lacks one part:
  // scheme, key, project or host.
  const Case cases[] = {
      {"https://abc@o1.ingest.example/77", true, "https://o1.ingest.example/api/77/store/",
       "https://o1.ingest.example/api/77/envelope/", "abc"},
      {"  https://abc@host/77\n", true, "https://host/api/77/store/", "https://host/api/77/envelope/", "abc"},
      {"https://abc@host/p/q", true, "https://host/api/p/q/store/", "https://host/api/p/q/envelope/", "abc"},
      {"", false, "", "", ""},
      {"    ", false, "", "", ""},
      {"abc@host/77", false, "", "", ""},
      {"https://host/77", false, "", "", ""},
      {"https://abc@host", false, "", "", ""},
      {"https://@host/77", false, "", "", ""},
      {"https://abc@/77", false, "", "", ""},
      {"https://abc@host/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto parts = parse_dsn(c.dsn);
    ASSERT_EQ(parts.has_value(), c.valid);
    if (!parts) continue;
    EXPECT_EQ(parts->store_url, c.store);
    EXPECT_EQ(parts->envelope_url, c.envelope);
    EXPECT_EQ(parts->public_key, c.key);
  }
}

TEST(Wire, EventIdsAreThirtyTwoHexDigitsAndNeverRepeat) {
  const std::regex shape("^[0-9a-f]{32}$");
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_event_id();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so it holds 1000 entries only if no id came twice.
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(Wire, ReleaseNameHasFourVersionParts) {
  EXPECT_EQ(release_name(), "launcher@3.1.4.0");
  // Missing parts are filled with zeros on the right; four given parts stay as they are.
  EXPECT_EQ(four_part_version("3"), "3.0.0.0");
  EXPECT_EQ(four_part_version("1.2.3.4"), "1.2.3.4");
}

TEST(Wire, AuthenticationTextNamesTheClientAndKey) {
  EXPECT_EQ(sentry_auth_text("k1"), "Sentry sentry_version=7, sentry_client=quillbeck-launcher-cpp/1.0, sentry_key=k1");
}

TEST(Wire, JsonIsCompactWithMembersInByteOrder) {
  nlohmann::json value;
  value["b"] = 1;
  value["Z"] = "ü";
  value["a"] = {{"y", true}, {"x", nullptr}};
  // 'Z' (0x5A) sorts before 'a' (0x61), in nested objects too, and "ü" stays UTF-8 instead of
  // becoming an escape.
  EXPECT_EQ(json_text(value), R"({"Z":"ü","a":{"x":null,"y":true},"b":1})");
}

TEST(Wire, EnvelopeIsThreeLinesEachEndedByALineFeed) {
  const std::string text = log_envelope_text(nlohmann::json{{"level", "warn"}});
  EXPECT_EQ(text,
            "{}\n"
            R"({"content_type":"application/vnd.sentry.items.log+json","item_count":1,"type":"log"})"
            "\n"
            R"({"items":[{"level":"warn"}]})"
            "\n");
}

}  // namespace
}  // namespace launcher
