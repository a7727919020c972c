/*
 * Checks uploaded files as members of a request model and as values validated on their own. JSON
 * cannot hold a stream, so a file is attached to a context, the value that attach returns goes
 * into the input, and validation with the same context brings the file back. The schema checks
 * cover what such members look like to a client.
 */
#include "kivo_server_plugins/handler/input.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kivo_server_plugins/handler/model.h"

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::handler::InputFile;

namespace {

// Has one member for each supported shape: a required file, an optional one and an optional list.
struct UploadRequest : kivo::handler::BaseRequestModel {
  InputFile file;
  std::optional<InputFile> replacement;
  std::optional<std::vector<InputFile>> attachments;
  static void describe(rec::Binder<UploadRequest>& b) {
    b.inherit<kivo::handler::BaseRequestModel>().name("UploadRequest");
    b.field("file", &UploadRequest::file).description("The file.");
    b.field("replacement", &UploadRequest::replacement);
    b.field("attachments", &UploadRequest::attachments);
  }
};

}  // namespace

TEST(InputFileTest, ValidatesUploadsAndKeepsTheStream) {
  auto upload = kivo::web::UploadedFile::from_memory("file", "a.txt", "hello",
                                                     {{"content-type", "text/plain"}});
  rec::Context ctx;
  // The attached value has meaning only together with this context, so the same one must be passed
  // to validate.
  json::object input{{"file", ctx.attach(upload)}};
  UploadRequest r = rec::validate<UploadRequest>(input, ctx);
  EXPECT_EQ(r.file.filename, "a.txt");
  EXPECT_EQ(r.file.size, 5u);
  EXPECT_EQ(r.file.get_content_type(), "text/plain");
  EXPECT_EQ(r.file.read_all(), "hello");
  EXPECT_EQ(r.file.file, upload.file) << "the stream is shared, not copied";
  EXPECT_FALSE(r.replacement.has_value());

  // An InputFile given as such is kept.
  InputFile own(upload);
  rec::Context ctx2;
  UploadRequest again =
      rec::validate<UploadRequest>(json::object{{"file", ctx2.attach(own)}}, ctx2);
  EXPECT_EQ(again.file.file, own.file);

  // Text where a file is expected fails validation.
  EXPECT_THROW(rec::validate<UploadRequest>(json::parse(R"({"file":"text"})")),
               rec::ValidationError);
}

TEST(InputFileTest, DirectValidateAndSchema) {
  // A file without a name is accepted as well.
  auto upload = kivo::web::UploadedFile::from_memory("f", std::nullopt, "x");
  EXPECT_EQ(InputFile::validate(std::any(upload)).file, upload.file);
  try {
    // The std::any holds an int, and the error text names that type.
    InputFile::validate(std::any(42));
    ADD_FAILURE() << "accepted a number";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Expected UploadFile, got int");
  }
  json::object s = InputFile::json_schema();
  EXPECT_EQ(json::serialize(s), R"({"type":"string","format":"binary"})");
  // Each call must hand out its own object, or this change would show up in the next schema.
  s["type"] = "changed";
  EXPECT_EQ(InputFile::json_schema().at("type"), "string");

  std::string schema = json::serialize(rec::json_schema<UploadRequest>());
  EXPECT_NE(schema.find(R"("file":{)"), std::string::npos);
  EXPECT_NE(schema.find(R"("format":"binary")"), std::string::npos) << schema;
  json::object props = rec::json_schema<UploadRequest>().at("properties").as_object();
  EXPECT_EQ(props.at("file").at("format"), "binary");
  // An optional member is described by anyOf, with the value's schema at index 0 and null at index
  // 1.
  const json::value& list = props.at("attachments").at("anyOf").at(0);
  EXPECT_EQ(list.at("type"), "array");
  EXPECT_EQ(list.at("items"), json::parse(R"({"type":"string","format":"binary"})"));
  EXPECT_EQ(props.at("attachments").at("anyOf").at(1), json::parse(R"({"type":"null"})"));
}
