// The argument errors of every argument type the commands take, as the page receives them, and the forms
// each record reader accepts.
#include "commands/arg_reader.h"

#include <gtest/gtest.h>

#include "session.h"
#include "test_support.h"

namespace velmora::app {
namespace {

using namespace test;

// Expected text for an argument that is present but does not convert: the argument's key, the
// command, then the reader's reason unchanged. The wording is spelled out here instead of being
// taken from CallArgs, so a change of the text there makes the cases fail.
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// Expected text for an argument whose key is absent from the call. It has no "invalid args"
// prefix, because `CallArgs::get` returns the missing-key reason alone. A field missing inside a
// record is a different case: the argument itself was found, so that text goes through `invalid`.
std::string missing(const std::string& key, const std::string& command) {
  return "command " + command + " missing required key " + key;
}

// Runs a table of calls, each with an argument that cannot be read, through a whole Session and
// compares the complete text of the answer. A new argument type or record field is covered by
// adding a row; the loop below needs no change.
TEST(ArgumentErrors, EveryArgumentTypeAsThePageReceivesIt) {
  // Declared before the scope so that it is destroyed after it: locals go in reverse order, and
  // the directory has to outlast the machine description written into it.
  velmora::test::TempDir dir;
  velmora::test::MachineScope scope(write_machine(dir.path(), demo_machine_description(dir / "e")));
  // A braced list in which every element is a pair starting with a string becomes a JSON object;
  // other lists become arrays. That is why `{"kw", 5}` in a row below is an array, and why rows
  // that could be mistaken for objects spell out `json::array`.
  const json volume = {{"kind", "volume"}, {"letter", "C:"}};
  const json target_ok = volume;
  // One rejected call. Rows are filled by position, so the order of these fields must match the
  // order of the values in every row.
  struct Case {
    const char* command;
    // The whole arguments object of the call, not the single faulty value, so a row can also leave
    // a key out or misspell it: `withsmart` counts as a missing `withSmart`, since keys are
    // matched by exact case.
    json args;
    // The argument the answer names. It stays the command's top-level argument even when the fault
    // lies deeper: a bad `chunkSize` inside a scan request is reported under `options`, and only
    // the reason tells what was wrong with it.
    std::string key;
    std::string reason;  // empty: the missing-key reason
  } cases[] = {
      // Plain values.
      {"list_disks", json::object(), "withSmart", ""},
      {"list_disks", {{"withSmart", "yes"}}, "withSmart", "invalid type: string \"yes\", expected a boolean"},
      {"list_disks", {{"withSmart", nullptr}}, "withSmart", "invalid type: null, expected a boolean"},
      {"list_disks", {{"withsmart", true}}, "withSmart", ""},
      {"pause_scan", {{"paused", 1}}, "paused", "invalid type: integer `1`, expected a boolean"},
      {"disk_detail", {{"index", -1}}, "index", "invalid value: integer `-1`, expected u32"},
      {"disk_detail",
       {{"index", 4294967296ull}},
       "index",
       "invalid value: integer `4294967296`, expected u32"},
      {"disk_detail", {{"index", 1.5}}, "index", "invalid type: floating point `1.5`, expected u32"},
      {"disk_detail", {{"index", "0"}}, "index", "invalid type: string \"0\", expected u32"},
      {"view_window", {{"count", 1}}, "start", ""},
      {"view_window", {{"start", 0}}, "count", ""},
      {"view_window", {{"start", -1}, {"count", 1}}, "start", "invalid value: integer `-1`, expected u64"},
      {"view_window",
       {{"start", 1.5}, {"count", 1}},
       "start",
       "invalid type: floating point `1.5`, expected u64"},
      {"view_window",
       {{"start", 2.0}, {"count", 1}},
       "start",
       "invalid type: floating point `2.0`, expected u64"},
      {"view_window",
       {{"start", 1e20}, {"count", 1}},
       "start",
       "invalid type: floating point `1e20`, expected u64"},
      {"view_window", {{"start", 0}, {"count", true}}, "count", "invalid type: boolean `true`, expected u64"},
      {"tree_children", {{"path", 5}}, "path", "invalid type: integer `5`, expected a string"},
      {"tree_children", {{"path", json::array()}}, "path", "invalid type: sequence, expected a string"},
      {"preview_hex", {{"id", json::object()}}, "id", "invalid type: map, expected u64"},
      {"preview_hex", {{"id", "a\"b\n"}}, "id", "invalid type: string \"a\\\"b\\n\", expected u64"},
      {"check_destination", {{"requiredBytes", 1}}, "destination", ""},
      {"check_destination", {{"destination", "E:\\"}}, "requiredBytes", ""},
      {"check_destination",
       {{"destination", "E:\\"}, {"requiredBytes", -5}},
       "requiredBytes",
       "invalid value: integer `-5`, expected u64"},
      // Query.
      {"set_view", json::object(), "query", ""},
      {"set_view", {{"query", nullptr}}, "query", "invalid type: null, expected struct Query"},
      {"set_view", {{"query", 5}}, "query", "invalid type: integer `5`, expected struct Query"},
      {"set_view", {{"query", "x"}}, "query", "invalid type: string \"x\", expected struct Query"},
      {"query_files", {{"query", true}}, "query", "invalid type: boolean `true`, expected struct Query"},
      {"set_view",
       {{"query", {{"minConfidence", 300}}}},
       "query",
       "invalid value: integer `300`, expected u8"},
      {"set_view", {{"query", {{"minConfidence", -1}}}}, "query", "invalid value: integer `-1`, expected u8"},
      {"set_view", {{"query", {{"minSize", -1}}}}, "query", "invalid value: integer `-1`, expected u64"},
      {"set_view", {{"query", {{"keyword", nullptr}}}}, "query", "invalid type: null, expected a string"},
      {"set_view",
       {{"query", {{"limit", 2.0}}}},
       "query",
       "invalid type: floating point `2.0`, expected u64"},
      {"set_view",
       {{"query", {{"categories", nullptr}}}},
       "query",
       "invalid type: null, expected a sequence"},
      {"set_view",
       {{"query", {{"categories", "image"}}}},
       "query",
       "invalid type: string \"image\", expected a sequence"},
      {"set_view",
       {{"query", {{"categories", {"image", 1}}}}},
       "query",
       "invalid type: integer `1`, expected a string"},
      {"set_view",
       {{"query", {{"sortDesc", "true"}}}},
       "query",
       "invalid type: string \"true\", expected a boolean"},
      {"set_view",
       {{"query", json::array({"", json::array(), false, false, "", 0, 0, 0, "", false, 0, 0, 0})}},
       "query",
       "invalid length 13, expected fewer elements in array"},
      {"set_view", {{"query", {"kw", 5}}}, "query", "invalid type: integer `5`, expected a sequence"},
      // Scan request.
      {"start_scan", json::object(), "options", ""},
      {"start_scan", {{"options", nullptr}}, "options", "invalid type: null, expected struct ScanOptions"},
      {"start_scan", {{"options", {{"target", target_ok}}}}, "options", "missing field `mode`"},
      {"start_scan", {{"options", {{"mode", "quick"}}}}, "options", "missing field `target`"},
      {"start_scan",
       {{"options", {{"target", "C:"}, {"mode", "quick"}}}},
       "options",
       "invalid type: string \"C:\", expected internally tagged enum ScanTarget"},
      {"start_scan",
       {{"options", {{"target", json::object()}, {"mode", "quick"}}}},
       "options",
       "missing field `kind`"},
      {"start_scan",
       {{"options", {{"target", {{"kind", "disk"}}}, {"mode", "quick"}}}},
       "options",
       "unknown variant `disk`, expected `volume` or `physical`"},
      {"start_scan",
       {{"options", {{"target", {{"kind", 1}}}, {"mode", "quick"}}}},
       "options",
       "invalid type: integer `1`, expected variant identifier"},
      {"start_scan",
       {{"options", {{"target", {{"kind", "volume"}}}, {"mode", "quick"}}}},
       "options",
       "missing field `letter`"},
      {"start_scan",
       {{"options", {{"target", {{"kind", "physical"}, {"letter", "C:"}}}, {"mode", "quick"}}}},
       "options",
       "missing field `index`"},
      {"start_scan",
       {{"options", {{"target", {{"kind", "physical"}, {"index", -1}}}, {"mode", "quick"}}}},
       "options",
       "invalid value: integer `-1`, expected u32"},
      {"start_scan",
       {{"options", {{"target", {{"kind", "volume"}, {"letter", 3}}}, {"mode", "quick"}}}},
       "options",
       "invalid type: integer `3`, expected a string"},
      {"start_scan",
       {{"options", {{"target", target_ok}, {"mode", "fast"}}}},
       "options",
       "unknown variant `fast`, expected one of `quick`, `deep`, `both`"},
      {"start_scan",
       {{"options", {{"target", target_ok}, {"mode", "Quick"}}}},
       "options",
       "unknown variant `Quick`, expected one of `quick`, `deep`, `both`"},
      {"start_scan",
       {{"options", {{"target", target_ok}, {"mode", 0}}}},
       "options",
       "invalid type: integer `0`, expected variant identifier"},
      {"start_scan",
       {{"options", {{"target", target_ok}, {"mode", "deep"}, {"chunkSize", -1}}}},
       "options",
       "invalid value: integer `-1`, expected u64"},
      {"start_scan",
       {{"options", {{"target", target_ok}, {"mode", "deep"}, {"chunkSize", 0.5}}}},
       "options",
       "invalid type: floating point `0.5`, expected u64"},
      {"start_scan",
       {{"options", {{"target", target_ok}, {"mode", "deep"}, {"throttle", "no"}}}},
       "options",
       "invalid type: string \"no\", expected a boolean"},
      {"start_scan",
       {{"options", {{"target", target_ok}, {"mode", "deep"}, {"categories", {7}}}}},
       "options",
       "invalid type: integer `7`, expected a string"},
      {"start_scan",
       {{"options", json::array({target_ok})}},
       "options",
       "invalid length 1, expected struct ScanOptions with 5 elements"},
      {"start_scan",
       {{"options", json::array({target_ok, "quick", json::array(), 0, false, 1})}},
       "options",
       "invalid length 6, expected fewer elements in array"},
      {"start_scan",
       {{"options", json::array({json::array(), "quick"})}},
       "options",
       "invalid length 0, expected internally tagged enum ScanTarget"},
      {"start_scan",
       {{"options", json::array({json::array({"volume"}), "quick"})}},
       "options",
       "invalid length 0, expected struct variant ScanTarget::Volume with 1 element"},
      {"start_scan",
       {{"options", json::array({json::array({"physical"}), "quick"})}},
       "options",
       "invalid length 0, expected struct variant ScanTarget::Physical with 1 element"},
      // Restore request.
      {"recover_files", json::object(), "options", ""},
      {"recover_files",
       {{"options", 1}},
       "options",
       "invalid type: integer `1`, expected struct RecoverOptions"},
      {"recover_files", {{"options", {{"destination", "E:\\R"}}}}, "options", "missing field `ids`"},
      {"recover_files", {{"options", {{"ids", {1}}}}}, "options", "missing field `destination`"},
      {"recover_files",
       {{"options", {{"ids", {-1}}, {"destination", "E:\\R"}}}},
       "options",
       "invalid value: integer `-1`, expected u64"},
      {"recover_files",
       {{"options", {{"ids", 1}, {"destination", "E:\\R"}}}},
       "options",
       "invalid type: integer `1`, expected a sequence"},
      {"recover_files",
       {{"options", {{"ids", {1}}, {"destination", "E:\\R"}, {"collision", "Rename"}}}},
       "options",
       "unknown variant `Rename`, expected one of `rename`, `skip`, `overwrite`"},
      {"recover_files",
       {{"options", {{"ids", {1}}, {"destination", "E:\\R"}, {"minConfidence", 256}}}},
       "options",
       "invalid value: integer `256`, expected u8"},
      {"recover_files",
       {{"options", {{"ids", {1}}, {"destination", "E:\\R"}, {"minConfidence", 1.5}}}},
       "options",
       "invalid type: floating point `1.5`, expected u8"},
      {"recover_files",
       {{"options", {{"ids", {1}}, {"destination", "E:\\R"}, {"preserveStructure", 1}}}},
       "options",
       "invalid type: integer `1`, expected a boolean"},
      {"recover_files",
       {{"options", json::array({json::array({1})})}},
       "options",
       "invalid length 1, expected struct RecoverOptions with 5 elements"},
      {"recover_files",
       {{"options", json::array({json::array({1}), "E:\\R", true, "skip", 0, 1})}},
       "options",
       "invalid length 6, expected fewer elements in array"},
      // Imaging request.
      {"start_imaging", json::object(), "options", ""},
      {"start_imaging",
       {{"options", "x"}},
       "options",
       "invalid type: string \"x\", expected struct ImageOptions"},
      {"start_imaging", {{"options", {{"diskIndex", 0}}}}, "options", "missing field `output`"},
      {"start_imaging", {{"options", {{"output", "E:\\a.img"}}}}, "options", "missing field `diskIndex`"},
      {"start_imaging",
       {{"options", {{"diskIndex", 1.5}, {"output", "E:\\a.img"}}}},
       "options",
       "invalid type: floating point `1.5`, expected u32"},
      {"start_imaging",
       {{"options", {{"diskIndex", 0}, {"output", "E:\\a.img"}, {"retries", -1}}}},
       "options",
       "invalid value: integer `-1`, expected u32"},
      {"start_imaging",
       {{"options", {{"diskIndex", 0}, {"output", "E:\\a.img"}, {"length", "all"}}}},
       "options",
       "invalid type: string \"all\", expected u64"},
      {"start_imaging",
       {{"options", json::array({0})}},
       "options",
       "invalid length 1, expected struct ImageOptions with 6 elements"},
      {"start_imaging",
       {{"options", json::array({0, "E:\\a.img", 0, 0, 0, 2, 9})}},
       "options",
       "invalid length 7, expected fewer elements in array"},
      // Rescue-media request.
      {"start_rescue_media", json::object(), "options", ""},
      {"start_rescue_media",
       {{"options", false}},
       "options",
       "invalid type: boolean `false`, expected struct RescueMediaRequest"},
      {"start_rescue_media", {{"options", json::object()}}, "options", "missing field `diskIndex`"},
      {"start_rescue_media",
       {{"options", {{"diskIndex", 1}, {"targetLabel", 5}}}},
       "options",
       "invalid type: integer `5`, expected a string"},
      {"start_rescue_media",
       {{"options", json::array()}},
       "options",
       "invalid length 0, expected struct RescueMediaRequest with 2 elements"},
      {"start_rescue_media",
       {{"options", json::array({3, "x", 1})}},
       "options",
       "invalid length 3, expected fewer elements in array"},
  };
  // One session serves every row, so the state checks after the loop cover the effect of all the
  // calls together.
  Session s;
  for (const auto& c : cases) {
    // All rows fail on the same source lines, so the trace adds the command and its arguments to a
    // failure message to tell which row it was.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    Response r = s.call(c.command, c.args);
    // A rejected argument still counts as an answered call: `taken` is true while `ok` is false.
    // These are EXPECT checks, so one failing row does not stop the rows after it.
    EXPECT_TRUE(r.taken);
    EXPECT_FALSE(r.ok);
    // An empty reason selects the missing-key text. The row for `view_window` with only `count`
    // expects "command view_window missing required key start", while the row with `start` at -1
    // expects the `invalid` form ending in "expected u64".
    const std::string expected =
        c.reason.empty() ? missing(c.key, c.command) : invalid(c.key, c.command, c.reason);
    // A plain JSON text, not an error object.
    EXPECT_EQ(r.value(), ojson(expected)) << r.text;
  }
  // No argument error touched the state: no scan was started, no job stored.
  EXPECT_EQ(s.call("scan_progress").value()["phase"], "idle");
  // Several rows above call `start_imaging`, one of them with only `retries` wrong and the disk
  // and output given, so a job started before the arguments were fully read would show here.
  EXPECT_EQ(s.call("image_progress").value()["running"], false);
}

// Without elevation, two calls with unreadable options must still get the argument text, and only
// a call whose options can be read gets the rights error. Reading arguments therefore has to stay
// ahead of the rights check in the commands.
TEST(ArgumentErrors, AMalformedArgumentComesBeforeTheRights) {
  velmora::test::TempDir dir;
  json m = demo_machine_description(dir / "e");
  // The flag has to be cleared before `write_machine` is given the description on the next line;
  // changing `m` afterwards would be too late.
  m["system"]["elevated"] = false;
  velmora::test::MachineScope scope(write_machine(dir.path(), m));
  Session s;
  // Both `target` and `mode` are missing from the empty object, and the answer names `target`. The
  // test thus also fixes which missing field is reported first.
  EXPECT_EQ(s.call("start_scan", {{"options", json::object()}}).value(),
            ojson(invalid("options", "start_scan", "missing field `target`")));
  // The same holds here: `output` is missing too, but `diskIndex` is the one reported.
  EXPECT_EQ(s.call("start_imaging", {{"options", json::object()}}).value(),
            ojson(invalid("options", "start_imaging", "missing field `diskIndex`")));
  // The same command with options that can be read, so the call gets past its arguments and is
  // refused for the rights instead.
  Response rights = s.call(
      "start_scan", {{"options", {{"target", {{"kind", "volume"}, {"letter", "C:"}}}, {"mode", "quick"}}}});
  // This failure is an error object with a code, unlike the plain texts above;
  // `write_error_object` gives 5 for AdminRequired.
  EXPECT_EQ(rights.code(), 5);
}

// Calls the record readers directly, without a session or a machine, so that the converted records
// can be checked field by field. The table above covers what is refused; this covers what is
// accepted and what omitted fields become.
TEST(RecordReaders, ObjectsArraysAndDefaults) {
  using nlohmann::json;
  // A query: every key optional, the array form in declaration order.
  auto q = read_query(json::array({"kw", {"image"}, true, true, "a\\b", 1, 2, 3, "name", true, 4, 5}));
  // An ASSERT, because the lines below look into the record, which exists only if the read
  // succeeded. The reason is streamed only on failure, when there is one to print.
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->keyword, "kw");
  EXPECT_EQ(q->categories, std::vector<std::string>{"image"});
  // The third, fourth and tenth elements of the array. All three default to something a missing
  // value could hide behind, so each is given as true.
  EXPECT_TRUE(q->deletedOnly && q->restorableOnly && q->sortDesc);
  EXPECT_EQ(q->pathPrefix, "a\\b");
  // Checks the five numbers at once: 1 + 2 + 3 + 4 + 5 = 15. A number that was dropped and left at
  // 0 would lower the total.
  EXPECT_EQ(q->minSize + q->maxSize + q->minConfidence + q->offset + q->limit, 15u);
  EXPECT_EQ(q->sortBy, "name");
  auto neutral = read_query(json::object());
  ASSERT_TRUE(neutral);
  EXPECT_FALSE(neutral->restorableOnly);
  EXPECT_EQ(neutral->sortBy, "");
  // An empty array is accepted because no field of a query is required. Records with required
  // fields refuse it, as the `start_rescue_media` row with "invalid length 0" shows.
  EXPECT_TRUE(read_query(json::array()));
  // The largest u8 and the largest u64 are still accepted; the table holds the values just
  // outside, such as 256 and -1. Only `minConfidence` is compared, but `maxSize` must convert too,
  // or there would be no query to look into.
  EXPECT_EQ(read_query(json{{"minConfidence", 255}, {"maxSize", 18446744073709551615ull}})->minConfidence,
            255);

  // A scan request: the tag anywhere in its object, the array forms, the defaults.
  auto o = read_scan_options(
      json{{"throttle", true}, {"mode", "both"}, {"target", {{"index", 2}, {"kind", "physical"}}}});
  ASSERT_TRUE(o) << o.error();
  // `std::get` throws if the target holds the other alternative, so this checks the kind as well
  // as the index. nlohmann::json keeps object keys sorted, so `index` comes before the `kind` tag
  // here, whereas in a volume target `kind` comes before `letter`.
  EXPECT_EQ(std::get<PhysicalTarget>(o->target).index, 2u);
  EXPECT_EQ(o->mode, ScanMode::Both);
  EXPECT_TRUE(o->throttle);
  EXPECT_EQ(o->chunk_size, 0u);
  // In the array form the tag is the first element and the target's own field the second. Two of
  // the five elements are enough, since the last three have defaults; a single element is refused
  // for want of a mode.
  auto a = read_scan_options(json::array({json::array({"volume", "c:\\"}), "deep"}));
  ASSERT_TRUE(a) << a.error();
  // The letter comes through exactly as sent, in lower case and with its backslash. The reader
  // does not normalise it, so code that uses the target receives it in this form.
  EXPECT_EQ(std::get<VolumeTarget>(a->target).letter, "c:\\");
  EXPECT_EQ(a->mode, ScanMode::Deep);
  EXPECT_TRUE(a->categories.empty());

  // A restore request's defaults: folders kept, rename, no confidence filter.
  auto r = read_recover_options(json{{"ids", {3, 1}}, {"destination", "E:\\R"}});
  ASSERT_TRUE(r) << r.error();
  // The ids keep the order of the request and are not sorted. The extra parentheses keep the
  // preprocessor from splitting the macro's arguments at the comma inside the braces.
  EXPECT_EQ(r->ids, (std::vector<uint64_t>{3, 1}));
  EXPECT_TRUE(r->preserve_structure);
  EXPECT_EQ(r->collision, CollisionPolicy::Rename);
  EXPECT_EQ(r->min_confidence, 0);
  // An empty id list and an empty destination both pass, because the reader checks the type of a
  // value and not whether it is useful. The list is written as `json::array()` since empty braces
  // would make a null, which is not a sequence.
  EXPECT_EQ(
      read_recover_options(json{{"ids", json::array()}, {"destination", ""}, {"collision", "overwrite"}})
          ->collision,
      CollisionPolicy::Overwrite);

  // An imaging request retries twice unless told.
  auto i = read_image_options(json{{"diskIndex", 1}, {"output", "E:\\d.img"}});
  ASSERT_TRUE(i) << i.error();
  EXPECT_EQ(i->retries, 2u);
  // `retries` is the sixth and last element, so the array form has to give the three numbers
  // before it as well. The value 5 differs from the default of 2, so a reader that ignored it
  // would fail here.
  EXPECT_EQ(read_image_options(json::array({1, "E:\\d.img", 0, 0, 0, 5}))->retries, 5u);

  // A rescue-media request: the label may be left out or null; [3] is {"diskIndex": 3}.
  EXPECT_EQ(read_media_request(json::array({3}))->disk_index, 3u);
  // Null is accepted for this field and becomes an empty label. That is particular to it: a null
  // `keyword` in a query is refused, and a label of another type, such as 5, is refused too.
  EXPECT_EQ(read_media_request(json{{"diskIndex", 1}, {"targetLabel", nullptr}})->target_label, "");
  EXPECT_EQ(read_media_request(json{{"diskIndex", 1}, {"targetLabel", "USB"}})->target_label, "USB");
}

}  // namespace
}  // namespace velmora::app
