// Request models of the Drive routes and the Docs comment models: defaults, bounds, enums by
// value, dates, and the schema texts callers and MCP clients see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/json.hpp>

#include "kivo_server_plugins/google_docs/requests/comments.h"
#include "kivo_server_plugins/google_drive/requests/download.h"
#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/google_drive/requests/permissions.h"
#include "platform/record/record.h"

namespace kivo::google_drive::requests {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the text as JSON and validates it as T. Nothing is caught here, so a body the model
// refuses ends the calling test with the exception instead of yielding a half-filled record.
template <class T>
T parse(std::string_view text) {
  return rec::validate<T>(json::parse(text));
}

// Turns the outcome of a validation into text: the message of the ValidationError, or the literal
// "accepted" when nothing was thrown. Only ValidationError is caught, so a typing mistake that
// makes the body malformed JSON escapes from json::parse and fails the test rather than passing
// for a refusal.
template <class T>
std::string refusal(std::string_view text) {
  try {
    rec::validate<T>(json::parse(text));
  } catch (const rec::ValidationError& e) {
    return e.what();
  }
  return "accepted";
}

// Reads the keys of "properties" in the order the schema holds them. json::object iterates in
// insertion order, so the ElementsAre checks built on this pin the order of the fields as well as
// their names.
template <class T>
std::vector<std::string> property_names() {
  std::vector<std::string> out;
  const json::object schema = rec::json_schema<T>();
  for (const auto& [key, value] : schema.at("properties").as_object()) out.emplace_back(key);
  return out;
}

// Every step goes through at(), which throws on a missing key, so a field without a description
// fails the test instead of comparing as empty text. The result is copied because the schema dies
// with the call.
template <class T>
std::string description_of(std::string_view field) {
  const json::object schema = rec::json_schema<T>();
  return std::string(schema.at("properties").at(field).at("description").as_string());
}

TEST(DriveFileRecords, PageSizeDefaultBoundsAndNull) {
  EXPECT_EQ(parse<SearchFileRequest>("{}").page_size, 100);
  EXPECT_EQ(parse<SearchFileRequest>(R"({"page_size": 1})").page_size, 1);
  EXPECT_EQ(parse<SearchFileRequest>(R"({"page_size": 1000})").page_size, 1000);
  // An explicit null is not the same as an absent field: null clears the value to nullopt, while
  // leaving the field out gives 100.
  EXPECT_EQ(parse<SearchFileRequest>(R"({"page_size": null})").page_size, std::nullopt);
  // The nearest values outside the accepted range of 1 to 1000, so a bound that slips by one is
  // noticed.
  for (const char* body : {R"({"page_size": 0})", R"({"page_size": 1001})"})
    EXPECT_NE(refusal<SearchFileRequest>(body), "accepted") << body;
}

// The enum is matched on its exact text on the wire. "allDrives" is read, while the enumerator's
// C++ name and a lower-case spelling are both refused.
TEST(DriveFileRecords, CorporaTakesValuesOnly) {
  EXPECT_EQ(parse<SearchFileRequest>(R"({"corpora": "allDrives"})").corpora,
            CorporaEnum::ALL_DRIVES);
  for (const char* body : {R"({"corpora": "ALL_DRIVES"})", R"({"corpora": "alldrives"})"})
    EXPECT_NE(refusal<SearchFileRequest>(body), "accepted") << body;
}

TEST(DriveFileRecords, UploadFormsAndTheirFlagNames) {
  auto upload = web::UploadedFile::from_memory("file", "a.txt", "hi");
  // An upload cannot be written as JSON text, so this body cannot go through parse(). attach()
  // gives a JSON value that refers to the upload, and the same context is handed to validate along
  // with the body.
  rec::Context ctx;
  const auto created = rec::validate<CreateFileRequest>(
      json::object{{"file", ctx.attach(upload)}, {"resumable", true}}, ctx);
  // The create form spells its flag "resumeable" and the update form spells it "resumable". A body
  // using the other form's spelling is accepted, but the flag stays false, so correcting either
  // name would change what callers can send.
  EXPECT_EQ(created.resumeable, false) << "the update form's name is ignored";
  EXPECT_EQ(created.use_content_as_indexable_text, false);
  EXPECT_NE(refusal<CreateFileRequest>(R"({"description": "no file"})"), "accepted");

  // For an update the file is optional, and use_content_as_indexable_text is nullopt when absent,
  // where the create form gives false.
  const auto updated = parse<UpdateFileRequest>(R"({"id": "f", "resumeable": true})");
  EXPECT_EQ(updated.resumable, false);
  EXPECT_FALSE(updated.file.has_value());
  EXPECT_EQ(updated.use_content_as_indexable_text, std::nullopt);

  UpdateFileRequest in_code;  // as the Docs plugin builds it
  in_code.id = "doc";
  in_code.file = kivo::handler::InputFile(upload);
  // This record never passes through validate, so the value has to come from the member's own
  // initializer and not from a default applied during validation.
  EXPECT_EQ(in_code.resumable, false);
  EXPECT_FALSE(in_code.name || in_code.description || in_code.supports_all_drives);
}

// A key the model does not declare is ignored, not refused: the delete body carries
// response_fields and response_filters and still parses, though neither appears in its schema. The
// get model declares both, keeps their values and lists them ahead of its own fields.
TEST(DriveFileRecords, ResponseShapingOnlyWhereDeclared) {
  const auto deleted =
      parse<DeleteFileRequest>(R"({"id": "f", "response_fields": ["a"], "response_filters": []})");
  EXPECT_EQ(deleted.id, "f");
  EXPECT_THAT(property_names<DeleteFileRequest>(), ElementsAre("id", "supports_all_drives"));
  const auto got = parse<GetFileRequest>(R"({"id": "f", "response_fields": ["name"]})");
  EXPECT_EQ(got.response_fields, std::vector<std::string>{"name"});
  EXPECT_THAT(property_names<GetFileRequest>(),
              ElementsAre("response_fields", "response_filters", "id", "supports_all_drives",
                          "include_permissions_for_view", "include_labels"));
}

TEST(DriveFileRecords, SummaryRequests) {
  // An empty list and an absent one stay distinct: the first is an engaged optional holding no
  // URLs, the second is nullopt.
  const auto empty =
      parse<GetFolderTotalFileByTypeSummaryRequest>(R"({"folder_id": "x", "callback_urls": []})");
  ASSERT_TRUE(empty.callback_urls.has_value());
  EXPECT_TRUE(empty.callback_urls->empty());
  const auto absent = parse<GetFolderTotalFileByTypeSummaryRequest>(R"({"folder_id": "x"})");
  EXPECT_FALSE(absent.callback_urls.has_value());
  EXPECT_FALSE(absent.waiting.has_value());
  EXPECT_EQ(parse<GetFolderTotalFileByTypeSummaryRequest>(
                R"({"folder_id": "x", "callback_urls": ["https://app.example/cb"]})")
                .callback_urls->front(),
            "https://app.example/cb");
  // Callback URLs are checked when the request arrives (HTTP and MCP alike).
  EXPECT_NE(refusal<GetFolderTotalFileByTypeSummaryRequest>(
                R"({"folder_id": "x", "callback_urls": ["not a url"]})")
                .find("callback URL must be an absolute http or https URL"),
            std::string::npos);
  EXPECT_NE(refusal<GetFolderTotalFileByTypeSummaryRequest>("{}"), "accepted");
}

TEST(DateFormat, PassesIsoFormsAndFailsTheRest) {
  using kivo::google_docs::requests::validate_date_format;
  // No date and an empty text both give nullopt without throwing, so a caller has to test the
  // result before reading a date from it.
  EXPECT_EQ(validate_date_format(std::nullopt), std::nullopt);
  EXPECT_EQ(validate_date_format(""), std::nullopt);
  for (const char* ok : {"2022-01-01T00:00:00Z", "2022-01-01T10:30:00.250+07:00",
                         "2022-01-01T00:00:00", "2022-01-01 00:00:00", "2022-01-01"}) {
    EXPECT_TRUE(validate_date_format(std::string(ok)).has_value()) << ok;
  }
  // The offset is held in minutes: +07:00 is 7 * 60 = 420.
  EXPECT_EQ(validate_date_format(std::string("2022-01-01T10:30:00.250+07:00"))->offset_minutes,
            420);
  // A text without an offset leaves offset_minutes empty instead of 0, so it can still be told
  // apart from one that states UTC.
  EXPECT_EQ(validate_date_format(std::string("2022-01-01"))->offset_minutes, std::nullopt);
  // Beyond wrong separators and order, the list covers missing zero padding, a missing day, blanks
  // on either side, a lone blank (which does not count as empty) and days or months the calendar
  // lacks, such as 30 February.
  for (const char* bad : {"2022/01/01", "01-01-2022", "2022-1-1", "2022-01", "yesterday",
                          " 2022-01-01", "2022-01-01 ", " ", "2022-02-30", "2022-13-01"}) {
    try {
      validate_date_format(std::string(bad));
      // Reached only when nothing was thrown. The test uses try and catch because the text of the
      // message is checked as well as the exception's type.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Date must be in RFC 3339 format") << bad;
    }
  }
}

// Python's datetime.fromisoformat on each text: true where it reads it.
std::vector<bool> python_reads(const std::vector<std::string>& texts) {
  // One interpreter run handles the whole list: each text is an argument of its own, and the
  // script prints one digit per argument in the same order.
  std::string command =
      "/usr/bin/python3 -c \"import sys,datetime\n"
      "for t in sys.argv[1:]:\n"
      " try: datetime.datetime.fromisoformat(t); print(1)\n"
      " except ValueError: print(0)\"";
  // The single quotes keep leading and trailing blanks inside the argument, which the cases "
  // 2022-01-01" and "2022-01-01 " depend on. A text must therefore hold no single quote itself.
  for (const auto& t : texts) command += " '" + t + "'";
  std::vector<bool> out;
  FILE* pipe = popen(command.c_str(), "r");
  // Reads to the end of the output and keeps only the digits, so the newline after each one is
  // skipped.
  for (int c; (c = fgetc(pipe)) != EOF;)
    if (c == '0' || c == '1') out.push_back(c == '1');
  pclose(pipe);
  return out;
}

// The empty text is not in this list because the two sides differ there: validate_date_format
// takes it as no date, while fromisoformat raises ValueError. The result also depends on the
// installed python3, since older interpreters do not read a trailing Z.
TEST(DateFormat, AgreesWithPythonOnTheListedForms) {
  using kivo::google_docs::requests::validate_date_format;
  const std::vector<std::string> texts = {"2022-01-01T00:00:00Z",
                                          "2022-01-01T10:30:00.250+07:00",
                                          "2022-01-01T00:00:00",
                                          "2022-01-01 00:00:00",
                                          "2022-01-01",
                                          "2022/01/01",
                                          "01-01-2022",
                                          "2022-1-1",
                                          "2022-01",
                                          "yesterday",
                                          " 2022-01-01",
                                          "2022-01-01 ",
                                          "2022-02-30",
                                          "2022-13-01"};
  const auto python = python_reads(texts);
  // If the interpreter cannot be run, no digits come back. Stopping here keeps python[i] below
  // from reading past the end.
  ASSERT_EQ(python.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool ours = true;
    try {
      validate_date_format(texts[i]);
    } catch (const std::invalid_argument&) {
      ours = false;
    }
    EXPECT_EQ(ours, python[i]) << "'" << texts[i] << "'";
  }
}

TEST(CommentRecords, DefaultsBoundsAndDates) {
  using kivo::google_docs::requests::ListCommentsRequest;
  using kivo::google_docs::requests::SummarizeCommentsRequest;
  const auto plain = parse<ListCommentsRequest>(R"({"document_id": "d"})");
  EXPECT_EQ(plain.page_size, 30);
  EXPECT_FALSE(plain.page_token || plain.include_deleted || plain.start_modified_time);
  EXPECT_EQ(parse<SummarizeCommentsRequest>(R"({"document_id": "d"})").document_id, "d");
  EXPECT_EQ(parse<ListCommentsRequest>(R"({"document_id": "d", "page_size": null})").page_size,
            std::nullopt);
  EXPECT_NE(refusal<ListCommentsRequest>(R"({"document_id": "d", "page_size": 101})"), "accepted");
  EXPECT_NE(refusal<ListCommentsRequest>(R"({"document_id": "d", "page_size": 0})"), "accepted");
  // The empty text passes and is stored as "", not turned into nullopt, so code using the record
  // has to treat both as no limit given.
  EXPECT_EQ(parse<ListCommentsRequest>(R"({"document_id": "d", "start_modified_time": ""})")
                .start_modified_time,
            "");
  // Each date is checked for its form alone. The start here lies a month after the end and is
  // still accepted, and the text is kept as the caller wrote it, not normalized.
  EXPECT_EQ(parse<ListCommentsRequest>(R"({"document_id": "d",
                "start_modified_time": "2022-02-01", "end_modified_time": "2022-01-01T00:00:00Z"})")
                .start_modified_time,
            "2022-02-01");
  // The message names the field before giving the reason, so a caller who sent two dates can tell
  // which one to correct.
  EXPECT_THAT(refusal<ListCommentsRequest>(R"({"document_id": "d",
                  "start_modified_time": "01/01/2022", "end_modified_time": "bad"})"),
              HasSubstr("Invalid date format for start_modified_time: Date must be in RFC 3339 "
                        "format"));
  EXPECT_THAT(refusal<ListCommentsRequest>(R"({"document_id": "d", "end_modified_time": "x"})"),
              HasSubstr("Invalid date format for end_modified_time: "));
}

TEST(CommentRecords, SchemaTextsKeepTheirBlanks) {
  using kivo::google_docs::requests::ListCommentsRequest;
  EXPECT_THAT(
      property_names<ListCommentsRequest>(),
      ElementsAre("response_fields", "response_filters", "document_id", "page_size", "page_token",
                  "include_deleted", "start_modified_time", "end_modified_time"));
  // The gaps of twelve blanks between the sentences are part of the published description.
  // Reflowing or trimming that text changes the schema callers receive and fails here.
  const std::string twelve(12, ' ');
  EXPECT_EQ(description_of<ListCommentsRequest>("page_size"),
            "The maximum number of replies to return per page." + twelve + "Default value is 30." +
                twelve + "Minimum value is 1." + twelve + "Maximum value is 100.");
  // This gap is thirteen blanks, one more than those in the page_size text.
  EXPECT_THAT(description_of<ListCommentsRequest>("page_token"),
              HasSubstr("next page." + std::string(13, ' ') + "This"));
  EXPECT_EQ(rec::json_schema<ListCommentsRequest>().at("description"),
            "List comment request model.");
}

TEST(PermissionRecords, EnumsDatesAndRequiredFields) {
  const auto minimal =
      parse<CreatePermissionRequest>(R"({"file_id": "f", "role": "writer", "type": "user"})");
  EXPECT_EQ(minimal.role, RoleEnum::WRITER);
  EXPECT_FALSE(minimal.email_address || minimal.expiration_time || minimal.send_notification_email);
  EXPECT_EQ(parse<CreatePermissionRequest>(
                R"({"file_id": "f", "role": "fileOrganizer", "type": "anyone"})")
                .role,
            RoleEnum::FILE_ORGANIZER);
  // The first three bodies are wrong only in the case or spelling of an enum value. The last has
  // valid values but lacks file_id.
  for (const char* body : {R"({"file_id": "f", "role": "FILE_ORGANIZER", "type": "user"})",
                           R"({"file_id": "f", "role": "Writer", "type": "user"})",
                           R"({"file_id": "f", "role": "writer", "type": "USER"})",
                           R"({"role": "writer", "type": "user"})"})
    EXPECT_NE(refusal<CreatePermissionRequest>(body), "accepted") << body;
  EXPECT_NE(refusal<UpdatePermissionRequest>(R"({"file_id": "f", "permission_id": "p",
                "role": "READER"})"),
            "accepted");

  // Only the form of the date is checked: a day long past such as 2001-01-01 is accepted, and the
  // empty text is kept as "".
  for (const char* date : {"", "2030-01-01T00:00:00Z", "2030-01-01", "2001-01-01"}) {
    const auto body = json::object{
        {"file_id", "f"}, {"role", "reader"}, {"type", "user"}, {"expiration_time", date}};
    EXPECT_EQ(rec::validate<CreatePermissionRequest>(body).expiration_time, date);
  }
  for (const char* date : {"01/01/2030", "soon"}) {
    const auto body =
        json::object{{"file_id", "f"}, {"permission_id", "p"}, {"expiration_time", date}};
    EXPECT_THAT(refusal<UpdatePermissionRequest>(json::serialize(body)),
                HasSubstr("Invalid date format for expiration_time: Date must be in RFC 3339 "
                          "format"));
  }
  // Required means present, not filled: empty ids pass. In an update the role may be left out,
  // while a create must name one.
  const auto update = parse<UpdatePermissionRequest>(R"({"file_id": "", "permission_id": ""})");
  EXPECT_FALSE(update.role || update.expiration_time);
  // This model sets no bounds on page_size, so 0 and -3 pass where SearchFileRequest would refuse
  // 0. Its role is free text too, as "x" shows.
  for (const char* size : {"0", "-3", "5000"})
    EXPECT_EQ(parse<ListPermissionRequest>(std::string(R"({"file_id": "f", "role": "x",
                  "page_size": )") + size + "}")
                  .page_size,
              std::stoll(size));
  EXPECT_NE(refusal<GetPermissionRequest>(R"({"file_id": "f"})"), "accepted");
  EXPECT_NE(refusal<DeletePermissionRequest>(R"({"file_id": "f"})"), "accepted");
}

TEST(PermissionRecords, FieldOrderAndDeleteShape) {
  EXPECT_THAT(property_names<DeletePermissionRequest>(),
              ElementsAre("file_id", "supports_all_drives", "use_domain_admin_access",
                          "permission_id", "enforce_expensive_access"));
  EXPECT_EQ(description_of<DeletePermissionRequest>("file_id"),
            "The ID of the file to which the permission belongs.");
  const auto names = property_names<UpdatePermissionRequest>();
  // Only the first six names are pinned: the shared fields and permission_id come first, in this
  // order. Fields after them can change without failing this test.
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 6),
              ElementsAre("response_fields", "response_filters", "file_id", "supports_all_drives",
                          "use_domain_admin_access", "permission_id"));
  EXPECT_EQ(parse<DeletePermissionRequest>(R"({"file_id": "f", "permission_id": "p",
                                         "response_fields": ["x"]})")
                .permission_id,
            "p");
}

TEST(DownloadRecords, OnlyIdRequired) {
  const auto request = parse<DownloadFileRequest>(R"({"id": "f"})");
  // Each operand tests whether the optional holds a value, not what the value is, so an engaged
  // false would fail here too. All four must be absent.
  EXPECT_FALSE(request.export_format || request.revision_id || request.acknowledge_abuse ||
               request.supports_all_drives);
  // An explicit false is kept as false; nullopt would not compare equal to it. A caller's "no"
  // therefore stays distinct from saying nothing.
  EXPECT_EQ(
      parse<DownloadFileRequest>(R"({"id": "f", "acknowledge_abuse": false})").acknowledge_abuse,
      false);
  EXPECT_NE(refusal<DownloadFileRequest>("{}"), "accepted");
  EXPECT_NE(refusal<ConvertMarkdownRequest>("{}"), "accepted");
  EXPECT_THAT(description_of<DownloadFileRequest>("export_format"),
              HasSubstr("(without dot `.`)." + std::string(13, ' ') + "e.g."));
}

}  // namespace
}  // namespace kivo::google_drive::requests
