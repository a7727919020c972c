/*
 * Pins down what the mail plugin's request and response records promise to callers: the exact text
 * and shape of their JSON schemas, and what validating a JSON object gives for absent, null and
 * ill-typed members. The schema checks read the object built by rec::json_schema and look up its
 * properties, while the validation checks pass parsed literals to rec::validate and compare the
 * resulting fields. One test joins the two sides by running the same addresses through the
 * published pattern and through the message builder. The tests share no changing state, so they
 * can run in any order.
 */
#include <regex>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google_mail/requests/attachments.h"
#include "kivo_server_plugins/google_mail/requests/auto_reply.h"
#include "kivo_server_plugins/google_mail/requests/emails.h"
#include "kivo_server_plugins/google_mail/requests/labels.h"
#include "kivo_server_plugins/google_mail/requests/threads.h"
#include "kivo_server_plugins/google_mail/responses/attachments.h"
#include "kivo_server_plugins/google_mail/responses/drafts.h"
#include "kivo_server_plugins/google_mail/responses/emails.h"
#include "kivo_server_plugins/google_mail/utils/email.h"

namespace kivo::google_mail {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using namespace requests;

// The lengths of the runs of two or more blanks in `text`, and whether a line break precedes.
std::vector<std::string> blank_runs(const std::string& text) {
  std::vector<std::string> out;
  // The optional first group takes in a line break only when it stands directly before the blanks,
  // and single blanks never match.
  static const std::regex runs("(\\n?)( {2,})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), runs); it != std::sregex_iterator();
       ++it) {
    // The prefix is a backslash, the letter n and a plus sign, not a real line break, so failures
    // print on one line. A text of "a", a line break, three blanks, "b", two blanks and "c" gives
    // "\n+3" and then "2".
    out.push_back(((*it)[1].length() ? "\\n+" : "") + std::to_string((*it)[2].length()));
  }
  return out;
}

template <class T>
std::string description(std::string_view field) {
  // The text is copied into a std::string, so the result does not depend on how long the schema
  // lives. A misspelt field name makes at() throw, which fails the test instead of comparing an
  // empty text.
  return std::string(
      rec::json_schema<T>().at("properties").at(field).at("description").as_string());
}

TEST(GmailRequests, DescriptionsKeepTheirLineBreaksAndRunsOfBlanks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(blank_runs(description<CreateEmailsRequest>("mail_cc")), V{"\\n+12"});
  EXPECT_EQ(blank_runs(description<CreateEmailsRequest>("mail_bcc")), V{"\\n+12"});
  // The same field name can carry different text in different records: mail_to has no run of
  // blanks here, but has one after a line break in the two draft requests below.
  EXPECT_EQ(blank_runs(description<CreateEmailsRequest>("mail_to")), V{});
  EXPECT_EQ(blank_runs(description<CreateDraftRequest>("mail_to")), V{"\\n+12"});
  EXPECT_EQ(blank_runs(description<ModifyDraftRequest>("mail_to")), V{"\\n+12"});
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments. One-element lists do not need them.
  EXPECT_EQ(blank_runs(description<CreateEmailsRequest>("references")), (V{"13", "13", "13"}));
  EXPECT_EQ(blank_runs(description<ListEmailsRequest>("query")), V{"13"});
  EXPECT_EQ(blank_runs(description<GetEmailDetailsRequest>("decode")), (V{"13", "17"}));
  EXPECT_EQ(blank_runs(description<GetDraftRequest>("decode")), (V{"13", "17"}));
  EXPECT_EQ(blank_runs(description<GetThreadDetailsRequest>("decode")), (V{"13", "17"}));
  EXPECT_EQ(blank_runs(description<CreateLabelsRequest>("type")), (V{"13", "13", "13"}));
  EXPECT_EQ(blank_runs(description<SetAutoReplySettingsRequest>("start_time")),
            (V{"\\n+13", "13", "13", "13"}));
  EXPECT_EQ(blank_runs(description<SetAutoReplySettingsRequest>("end_time")),
            (V{"\\n+13", "13", "13", "13", "13", "13"}));
  EXPECT_EQ(blank_runs(std::string(rec::json_schema<responses::Attachments>()
                                       .at("properties")
                                       .at("data")
                                       .at("description")
                                       .as_string())),
            (V{"13", "13", "13"}));

  const std::string colours = _ColorField::COLOR_DESCRIPTION;
  static const std::regex code("#[0-9a-f]{6}");
  // Counts the matches by walking the iterator to its end. The pattern takes lower-case digits
  // only, so a code written in capitals would lower the count. Together with the two checks below
  // this fixes the number of codes and both ends of the list, but not the codes between.
  EXPECT_EQ(std::distance(std::sregex_iterator(colours.begin(), colours.end(), code),
                          std::sregex_iterator()),
            102);
  EXPECT_TRUE(
      colours.starts_with("Should be a hex color code (including the #). Use one of the "
                          "predefined color values from these values: #000000, #434343"));
  EXPECT_TRUE(colours.ends_with("#42d692, #16a765"));
  EXPECT_EQ(description<ModifyLabelsRequest>("bgcolor"),
            "Background color of the label. " + colours);
  EXPECT_EQ(description<ModifyLabelsRequest>("textcolor"), "Text color of the label. " + colours);
}

TEST(GmailRequests, ValidationKeepsExplicitNullsAndRefusesOtherTypes) {
  const auto list = rec::validate<ListEmailsRequest>(json::parse("{}"));
  EXPECT_EQ(list.include_spam_trash, false);
  EXPECT_EQ(list.query, std::nullopt);
  const auto details = rec::validate<GetEmailDetailsRequest>(json::parse(R"({"email_id": "m"})"));
  EXPECT_EQ(details.format, "full");
  EXPECT_EQ(details.decode, false);
  // An explicit null is not the same as an absent member: without "format" the field becomes
  // "full", while null leaves it as nullopt. Code that reads these fields must therefore handle
  // nullopt even though they have defaults.
  const auto nulls = rec::validate<GetEmailDetailsRequest>(
      json::parse(R"({"email_id": "m", "format": null, "decode": null})"));
  EXPECT_EQ(nulls.format, std::nullopt);
  EXPECT_EQ(nulls.decode, std::nullopt);
  // An absent query gives an empty string here, whereas ListEmailsRequest above gives nullopt for
  // the same omission.
  EXPECT_EQ(rec::validate<ListDraftRequest>(json::parse("{}")).query, "");
  EXPECT_EQ(rec::validate<ListDraftRequest>(json::parse(R"({"query": null})")).query, std::nullopt);
  const auto modify = rec::validate<ModifyLabelsRequest>(json::parse(R"({"label_id": "L"})"));
  EXPECT_EQ(modify.label_list_visibility, "labelShow");
  EXPECT_EQ(modify.message_list_visibility, "show");
  EXPECT_EQ(modify.type, "user");
  EXPECT_EQ(modify.name, std::nullopt);
  EXPECT_EQ(rec::validate<TotalEmailPerLabelRequest>(json::parse("{}")).waiting, std::nullopt);
  EXPECT_EQ(rec::validate<CreateEmailsRequest>(json::parse(R"({"mail_to": ["a@x.org"]})"))
                .include_signature,
            false);
  EXPECT_EQ(
      rec::validate<SetAutoReplySettingsRequest>(json::parse(R"({"enable_auto_reply": null})"))
          .enable_auto_reply,
      std::nullopt);

  // The cases cover missing required members, an empty recipient list, wrong JSON types and values
  // outside the permitted set. Matching is case-sensitive, so "FULL" is refused although "full" is
  // the default. The position in this array is the number printed on failure, counted from 0, so
  // "FULL" is case 6; adding new cases at the end keeps the numbers stable.
  const std::function<void()> refused[] = {
      [] { rec::validate<CreateEmailsRequest>(json::parse("{}")); },
      [] { rec::validate<CreateEmailsRequest>(json::parse(R"({"mail_to": "a@x.org"})")); },
      [] { rec::validate<CreateEmailsRequest>(json::parse(R"({"mail_to": []})")); },
      [] { rec::validate<ListEmailsRequest>(json::parse(R"({"label_ids": ["INBOX"]})")); },
      [] { rec::validate<ListThreadsRequest>(json::parse(R"({"label_ids": ["INBOX"]})")); },
      [] { rec::validate<ListEmailsRequest>(json::parse(R"({"max_results": "ten"})")); },
      [] {
        rec::validate<GetEmailDetailsRequest>(
            json::parse(R"({"email_id": "m", "format": "FULL"})"));
      },
      [] {
        rec::validate<GetThreadDetailsRequest>(
            json::parse(R"({"thread_id": "t", "format": "raw"})"));
      },
      [] { rec::validate<ListDraftRequest>(json::parse(R"({"query": ["a"]})")); },
      [] {
        rec::validate<ModifyEmailRequest>(json::parse(R"({"email_id": "m", "add_labels": "A"})"));
      },
      [] { rec::validate<GetAttachmentsRequest>(json::parse(R"({"message_id": "m"})")); },
      [] { rec::validate<CreateLabelsRequest>(json::parse("{}")); },
      [] { rec::validate<ModifyDraftRequest>(json::parse("{}")); },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_THROW(refused[i](), rec::ValidationError) << "case " << i;

  const auto schema = rec::json_schema<GetEmailDetailsRequest>();
  // The quotes are part of the search text, so a bare mention of the word in a description does
  // not count as a match.
  EXPECT_EQ(json::serialize(schema.at("properties").at("format")).find("\"FULL\""),
            std::string::npos);
  EXPECT_NE(json::serialize(schema.at("properties").at("format")).find("\"minimal\""),
            std::string::npos);
  const auto create = rec::json_schema<CreateEmailsRequest>();
  std::vector<std::string> names;
  for (const auto& f : create.at("properties").as_object()) names.emplace_back(f.key());
  // Boost.JSON objects iterate in insertion order and vector equality respects order, so this
  // fixes the sequence of the properties as well as their names. Moving a field in the record
  // changes the result.
  EXPECT_EQ(names, (std::vector<std::string>{"response_fields", "response_filters", "mail_cc",
                                             "mail_bcc", "mail_from", "mail_subject", "mail_body",
                                             "mail_attachments", "mail_to", "in_reply_to",
                                             "references", "thread_id", "include_signature"}));
}

// The address shape each recipient list documents agrees with what the message builder accepts.
TEST(GmailRequests, DocumentedAddressShapeAgreesWithTheBuilder) {
  const json::object items = rec::json_schema<CreateEmailsRequest>()
                                 .at("properties")
                                 .at("mail_to")
                                 .at("items")
                                 .as_object();
  const std::regex pattern(std::string(items.at("pattern").as_string()));
  const auto max_length = static_cast<std::size_t>(items.at("maxLength").to_number<std::int64_t>());
  // These build addresses on either side of the length limits: local parts of 64 and 65
  // characters, and domain labels of 63 and 64. The last two addresses differ only in total
  // length: 64 + 1 + 63 + 1 + 63 + 1 + 61 is 254, and one more "e" makes 255.
  const std::string local64(64, 'l'), label63(63, 'd');
  for (const std::string& address : std::vector<std::string>{
           "a@x.org", "b.c+d_e-f@sub-1.x.io", "a@x.o", "a@x.o1", "a@x", "@x.org", "a b@x.org",
           "Ana <a@x.org>", "a@x..org", "a@.x.org", "a@x.org.", local64 + "@x.org",
           local64 + "l@x.org", "a@" + label63 + ".org", "a@" + label63 + "d.org",
           local64 + "@" + label63 + "." + label63 + "." + std::string(61, 'e'),
           local64 + "@" + label63 + "." + label63 + "." + std::string(62, 'e')}) {
    // Acceptance means that the builder returns without throwing. Only std::invalid_argument
    // counts as a refusal; another exception type leaves the loop and fails the test.
    bool accepted = true;
    try {
      utils::convert_email_to_str("mail_to", std::vector<std::string>{address});
    } catch (const std::invalid_argument&) {
      accepted = false;
    }
    // The schema states the total length apart from the pattern, so both must hold. The check is
    // for agreement only: it does not say which addresses ought to be accepted.
    EXPECT_EQ(std::regex_match(address, pattern) && address.size() <= max_length, accepted)
        << address;
  }
}

TEST(GmailResponses, RequiredMembersAndDefaults) {
  const auto required = [](const json::object& schema) {
    std::vector<std::string> out;
    // A schema without a "required" member yields an empty list instead of an exception.
    if (const auto* r = schema.if_contains("required"))
      for (const auto& v : r->as_array()) out.emplace_back(v.as_string());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(required(rec::json_schema<responses::Emails>()),
            (V{"id", "thread_id", "payload", "size_estimate", "history_id", "internal_date"}));
  EXPECT_EQ(required(rec::json_schema<responses::Part>()), (V{"part_id", "mime_type", "body"}));
  EXPECT_EQ(required(rec::json_schema<responses::Payload>()), (V{"mime_type", "body"}));
  EXPECT_FALSE(rec::json_schema<responses::Part>().at("properties").as_object().contains("parts"));

  const auto payload = rec::validate<responses::Payload>(
      json::parse(R"({"mime_type": "text/html", "body": {"size": 0}})"));
  // Absent members do not all end up alike: part_id becomes an empty string, body.data becomes
  // nullopt, and the lists checked below become empty vectors that can be looped over directly.
  EXPECT_EQ(payload.part_id, "");
  EXPECT_EQ(payload.body.data, std::nullopt);
  const auto empty =
      rec::validate<responses::ListEmailsResponse>(json::parse(R"({"result_size_estimate": 0})"));
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.next_page_token, std::nullopt);
  EXPECT_TRUE(rec::validate<responses::ListDraftResponse>(json::parse("{}")).drafts.empty());
  EXPECT_TRUE(
      rec::validate<responses::SendDraftResponse>(json::parse(R"({"id": "m", "thread_id": "t"})"))
          .label_ids.empty());
  // Leaving out label_ids is fine, as the check above shows, but leaving out thread_id is refused.
  EXPECT_THROW(rec::validate<responses::SendDraftResponse>(json::parse(R"({"id": "m"})")),
               rec::ValidationError);
  // Null does not stand in for the nested message, unlike the optional request fields that keep it
  // as nullopt.
  EXPECT_THROW(
      rec::validate<responses::DraftResponse>(json::parse(R"({"id": "d", "message": null})")),
      rec::ValidationError);
}

}  // namespace
}  // namespace kivo::google_mail
