// The shapes a code run answers, and the data file, built from given values.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kivo_server_plugins/code_interpreter/constant.h"
#include "kivo_server_plugins/code_interpreter/helper/execute_code.h"
#include "kivo_server_plugins/code_interpreter/helper/file_watcher.h"

namespace kivo::code_interpreter {
namespace {

namespace json = boost::json;
using kivo::sandbox::Attachment;

// Checks the text and JSON a code run turns into, and the CSV built from input records, by
// comparing whole literal outputs with no sandbox involved. A small builder makes the attachments
// that the summary and artifact tests pass in, and the remaining tests call the helpers on plain
// strings and JSON. Expected values are written out byte for byte, so a change in key order,
// spacing or a trailing newline fails here. Base64 alone is compared with a second encoder.
Attachment file(const std::string& path, const std::string& mime, std::string data = "x") {
  // The name goes through _extract_filename, so expected names such as plot.png depend on that
  // helper too. The full path survives only in the metadata's file_path, which the summary and
  // artifact descriptions show.
  Attachment a{std::move(data), _extract_filename(path), mime, json::object{{"file_path", path}}};
  return a;
}

TEST(CodeInterpreterConstants, DataFileAndDefaults) {
  EXPECT_EQ(DATA_FILE_PATH, "/files/data.csv");
  EXPECT_EQ(DEFAULT_TIMEOUT, 30);
  // Exact comparison of doubles works here because 0.5 has an exact binary form.
  EXPECT_EQ(FILE_WATCHER_POLL_INTERVAL_SECONDS, 0.5);
}

TEST(ErrorResult, IndentedAsciiJsonAsPythonWritesIt) {
  // json.dumps({...}, indent=2) of the same object.
  EXPECT_EQ(_create_error_result("print('h\u00e9')\n", "bad \"\u00e9\" \U0001F600\t\x01"),
            "{\n"
            "  \"status\": \"error\",\n"
            "  \"code\": \"print('h\\u00e9')\\n\",\n"
            "  \"stdout\": \"\",\n"
            "  \"stderr\": \"\",\n"
            "  \"error\": \"bad \\\"\\u00e9\\\" \\ud83d\\ude00\\t\\u0001\",\n"
            "  \"duration_ms\": 0\n"
            "}");
  EXPECT_TRUE(_create_error_result("x", "", 12).ends_with("  \"duration_ms\": 12\n}"));
}

TEST(ExecutionSummary, LinesForImagesOtherFilesOutputAndErrors) {
  const json::object ok{{"status", "success"}, {"code", "c"}, {"stdout", "42"},
                        {"stderr", ""},        {"error", ""}, {"duration_ms", 5}};
  // An empty stderr or error adds no line. An image is linked by its bare name, while any other
  // file shows its MIME type and full path.
  EXPECT_EQ(_create_execution_summary(
                ok, {file("out/plot.png", "image/png"), file("out/report.csv", "text/csv")}),
            "Code executed successfully (status: success).\n"
            "Output: 42\n"
            "Downloaded 2 file(s) created during execution:\n"
            "\n"
            "- **plot.png** (Image): ![plot.png](plot.png)\n"
            "- **report.csv** (text/csv): `out/report.csv`\n");

  json::object failed = ok;
  failed["status"] = "error";
  failed["stdout"] = "";
  failed["error"] = "ZeroDivisionError: division by zero";
  EXPECT_EQ(_create_execution_summary(failed, {file("/o/a.bin", "application/octet-stream")}),
            "Code executed successfully (status: error).\n"
            "Error: ZeroDivisionError: division by zero\n"
            "Downloaded 1 file(s) created during execution:\n"
            "\n"
            "- **a.bin** (application/octet-stream): `/o/a.bin`\n");
}

TEST(Artifacts, PayloadPerFileWithBase64AndTheSandboxPath) {
  // Four bytes leave one over after a group of three, hence the two padding signs in iVBORw==. The
  // three bytes of "hi!" need none.
  const auto artifacts = _create_artifacts_from_files(
      {file("out/plot.png", "image/png", "\x89PNG"), file("/o/x.txt", "text/plain", "hi!")});
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(artifacts[0],
            (json::object{{"artifact_type", "file"},
                          {"data", "iVBORw=="},
                          {"name", "plot.png"},
                          {"description", "File created during execution: out/plot.png"},
                          {"mime_type", "image/png"}}));
  EXPECT_EQ(artifacts[1].at("data"), "aGkh");
  // A file without its path ends the loop; the payloads made before it stay.
  Attachment broken{"z", "z", "text/plain", {}};
  EXPECT_EQ(
      _create_artifacts_from_files({file("/o/a", "text/plain"), broken, file("/o/b", "text/plain")})
          .size(),
      1u);
  EXPECT_EQ(_create_multiple_artifacts_response("s", artifacts),
            (json::object{{"result", "s"}, {"artifacts", artifacts}}));
}

// Every length around the eight-character steps, and every byte value, against OpenSSL's encoder.
TEST(Artifacts, Base64OfEveryLengthMatchesOpenSsl) {
  std::string bytes;
  // 167 is odd, so it shares no factor with 256 and the first 256 steps give each byte value once.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 167 + 13) & 0xFF);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view data(bytes.data(), n);
    // The extra byte holds the NUL that EVP_EncodeBlock writes after the text. For n = 4 the
    // buffer is 4 * 2 + 1 = 9, and the returned length, 8, trims it.
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    expected.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                    reinterpret_cast<const unsigned char*>(data.data()),
                                    static_cast<int>(n)));
    ASSERT_EQ(_encode_to_base64(data), expected) << n;
    // Picks 7, 57, 107, 157, 207 and 257, which cover all three remainders modulo 3 and so each
    // padding case through the artifact path as well.
    if (n % 50 == 7) {
      const auto artifacts = _create_artifacts_from_files(
          {file("/o/b.bin", "application/octet-stream", std::string(data))});
      ASSERT_EQ(artifacts.size(), 1u);
      EXPECT_EQ(artifacts[0].at("data"), expected.c_str()) << n;
    }
  }
}

TEST(Paths, FileNamesAndWatchedPaths) {
  EXPECT_EQ(_extract_filename("/out/sub/a.png"), "a.png");
  EXPECT_EQ(_extract_filename("a.png"), "a.png");
  // With nothing after the last slash, a numbered name is made up instead. The prefix is 13
  // characters long, so the rest must parse as a number from 0 to 9999.
  for (const char* path : {"/out/", "", "/"}) {
    const std::string name = _extract_filename(path);
    ASSERT_TRUE(name.starts_with("sandbox_file_")) << name;
    const int n = std::stoi(name.substr(13));
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 9999);
  }
  const struct {
    const char* dir;
    const char* name;
    const char* path;
  } joins[] = {{"/out/", "a.png", "/out/a.png"},
               {"out", "a.png", "out/a.png"},
               {"/out", "sub/a.png", "/out/sub/a.png"},
               {"/out//", "a", "/out//a"},  // three slashes leave two: one pass only
               {"//", "a", "//a"}};
  for (const auto& j : joins) EXPECT_EQ(join_event_path(j.dir, j.name), j.path) << j.dir;
}

TEST(DataFile, RecordsBecomeCsvWithTheUnionOfTheirKeys) {
  // Columns keep the order in which keys first appear, so city and ok follow name and age, and
  // tags comes last. A missing key and a null both give an empty cell. A nested array is written
  // as compact JSON, then quoted with its quotes doubled.
  EXPECT_EQ(records_to_csv(json::array{
                json::object{{"name", "Ana"}, {"age", 31}},
                json::object{{"age", 2.5}, {"city", "Lyon, FR"}, {"ok", true}},
                json::object{
                    {"name", "say \"hi\"\nbye"}, {"tags", json::array{"a", 1}}, {"age", nullptr}},
            }),
            "name,age,city,ok,tags\n"
            "Ana,31,,,\n"
            ",2.5,\"Lyon, FR\",true,\n"
            "\"say \"\"hi\"\"\nbye\",,,,\"[\"\"a\"\",1]\"\n");
  // A record with the columns met so far in another order, after records in their order.
  EXPECT_EQ(
      records_to_csv(json::array{json::object{{"a", 1}, {"b", 2}}, json::object{{"b", 3}, {"a", 4}},
                                 json::object{{"a", 5}, {"b", 6}, {"c", 7}}}),
      "a,b,c\n1,2,\n4,3,\n5,6,7\n");
  EXPECT_FALSE(_create_files(nullptr));
  EXPECT_FALSE(_create_files(json::array{}));
  // One element that is not an object rejects the whole list, even though the first record is
  // usable.
  EXPECT_FALSE(_create_files(json::array{json::object{{"a", 1}}, 2}));
  const auto files = _create_files(json::array{json::object{{"a", 1}}});
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  // The name matches the last part of DATA_FILE_PATH, so the two must change together.
  EXPECT_EQ((*files)[0].filename, "data.csv");
  EXPECT_EQ((*files)[0].data, "a\n1\n");
}

}  // namespace
}  // namespace kivo::code_interpreter
