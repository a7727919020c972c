/*
 * Runs the Gmail helpers and services against a fake Google server and checks what they return as
 * well as the HTTP requests they make. JSON texts are turned into request records, a helper is
 * called with a service built on fake credentials, and the test then reads the requests the fake
 * recorded or the state its mailbox holds. After each fixture test the recorded requests are also
 * checked against Gmail's discovery document. Many tests compare request counts before and after a
 * refused call, so the order of calls inside a test matters. The last part feeds hand-written
 * answers to the attachment download and checks which ones decode and which are blamed on Google.
 */
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_mail/helper/auto_reply.h"
#include "kivo_server_plugins/google_mail/helper/drafts.h"
#include "kivo_server_plugins/google_mail/helper/emails.h"
#include "kivo_server_plugins/google_mail/helper/labels.h"
#include "kivo_server_plugins/google_mail/helper/threads.h"
#include "kivo_server_plugins/google_mail/routes/attachments.h"
#include "kivo_server_plugins/google_mail/services/attachments.h"
#include "platform/google_api/error.h"
#include "platform/kivo_core/config.h"
#include "platform/record/record.h"
#include "tests/kivo_server_plugins/google_mail/mail_reader.h"
#include "tests/support/fake_google/fake_gmail.h"
#include "tests/support/google_discovery/google_discovery.h"

namespace kivo::google_mail {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::testing::FakeGmail;
using kivo::testing::FakeGoogle;
using kivo::testing::GoogleDiscovery;
using kivo::testing::RecordedRequest;
using ::testing::IsEmpty;

constexpr const char* ACCOUNT = "ana@example.com";

// Goes through the record validation instead of filling the struct by hand, so omitted members get
// their defaults and explicit nulls are handled as they are for a real request body. Several tests
// depend on the difference between a member left out and one given as null.
template <class T>
T request(std::string_view body) {
  return rec::validate<T>(json::parse(body));
}

// The text of the failure `fn` raises.
template <class F>
std::string failure(F&& fn) {
  // Only exceptions derived from std::exception become text; anything else passes through and
  // fails the test by itself.
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A call that wrongly succeeds yields this marker, which matches none of the expected messages,
  // so the comparison fails and shows why.
  return "<no failure>";
}

// Gives each test its own fake server, mailbox and credentials, so requests and messages recorded
// by one test never show up in the counts of another.
class GmailOperationsTest : public ::testing::Test {
 protected:
  // The configuration sends Google API calls to the fake server's address, and the access token is
  // one that same server issued for ACCOUNT. Both are needed for a service built from credentials_
  // to reach the fake mailbox and be accepted there.
  GmailOperationsTest()
      : gmail_(google_, ACCOUNT),
        config_(std::make_shared<kivo_core::ConfigService>(
            std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", google_.root_url()}})),
        credentials_(google_.issue_access_token(ACCOUNT), std::nullopt, std::nullopt, config_),
        discovery_(GoogleDiscovery::load("gmail", "v1")) {}

  // Runs after each test of this fixture, so a wrong path, parameter or body is reported even
  // where the test itself looks only at the answer. The check yields a list of problems, and an
  // empty list means that the requests agree with Gmail's v1 description.
  void TearDown() override { EXPECT_THAT(discovery_.check_all(google_.requests()), IsEmpty()); }

  // Requests to the Gmail path under the mailbox, e.g. "/messages/send".
  std::vector<RecordedRequest> to(const std::string& path) const {
    return google_.requests_to(std::string(FakeGmail::PREFIX) + path);
  }
  // Parses the body as it went over the wire, so members sent as null stay visible and differ from
  // members left out. A body that is not JSON makes the parse throw.
  json::value body_of(const RecordedRequest& r) const { return json::parse(r.body); }
  // The query of the latest request to `path`, as "name=value" texts in order.
  std::vector<std::string> query_of(const std::string& path) const {
    // Kept in a local variable because the loop below walks a reference into its last element.
    const auto requests = to(path);
    std::vector<std::string> out;
    // With no request to the path the result is empty, so a test expecting parameters fails in its
    // comparison instead of reading the last element of an empty vector.
    if (requests.empty()) return out;
    // The pairs keep the order of the request, which makes parameter order part of what the
    // listing tests expect.
    for (const auto& [k, v] : requests.back().query) out.push_back(k + "=" + v);
    return out;
  }

  // Must stay the first member: members are built in declaration order, and gmail_, config_ and
  // credentials_ are all initialized from it. config_ must likewise come before credentials_,
  // which takes it as an argument.
  FakeGoogle google_;
  FakeGmail gmail_;
  std::shared_ptr<kivo_core::ConfigService> config_;
  kivo::google::auth::GoogleCredentials credentials_;
  GoogleDiscovery discovery_;
};

TEST_F(GmailOperationsTest, SendingBuildsOneMessageAndSendsOnlyRawAndThread) {
  services::GoogleMailEmailsService service(credentials_);
  // No thread, an empty thread and a real one. The first two must behave alike: the message starts
  // its own thread, which the fake names "t" followed by the message id. The third must answer
  // with "T9".
  const std::optional<std::string> threads[] = {std::nullopt, "", "T9"};
  for (const auto& thread : threads) {
    auto req = request<requests::CreateEmailsRequest>(
        R"({"mail_to": ["bo@example.org", "cy@example.org"], "mail_cc": ["di@example.org"],
            "mail_subject": "Réunion", "mail_body": "<p>Hi</p>", "in_reply_to": "<a@x>"})");
    // Set after validation, since the JSON text is the same in the three turns and an absent value
    // cannot be written into it as a string.
    req.thread_id = thread;
    const auto answer = helper::send_email(req, service);
    EXPECT_TRUE(answer.contains("id"));
    EXPECT_EQ(
        answer.at("threadId"),
        json::value(thread && !thread->empty() ? *thread
                                               : "t" + std::string(answer.at("id").as_string())));
  }
  const auto sent = gmail_.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body.size(), 1u);  // raw alone: no From member, no empty threadId
  EXPECT_EQ(sent[1].body.size(), 1u);
  // The raw message is still sent beside the thread id; the size checks above cover the two cases
  // where raw stands alone.
  EXPECT_EQ(sent[2].body.at("threadId"), "T9");
  // Without mail_from and without a signature neither the profile nor the aliases are needed, so
  // sending costs one request. The From header is then the literal "me", as the last check of this
  // test shows.
  EXPECT_TRUE(to("/profile").empty());
  EXPECT_TRUE(to("/settings/sendAs").empty());
  // Python's mail parser reads the message back, so the headers and the non-ASCII subject are
  // judged by a second implementation. An empty defects list means that it found nothing
  // malformed.
  const auto read = testing::read_with_python(sent[0].raw);
  EXPECT_TRUE(read.at("defects").as_array().empty()) << read;
  EXPECT_EQ(read.at("to"), json::parse(R"(["bo@example.org", "cy@example.org"])"));
  EXPECT_EQ(read.at("from"), json::parse(R"([["", "me"]])"));
}

TEST_F(GmailOperationsTest, SignatureOfTheFirstQualifyingAlias) {
  // The search stops at the first alias that is the default or has the account's address. In the
  // second case the default alias comes first with an empty signature, so the result is empty
  // although a later alias has one. In the third case the address differs in letter case and the
  // alias is not the default, so nothing qualifies.
  const struct {
    const char* aliases;
    const char* signature;
  } cases[] = {
      {R"([{"sendAsEmail": "other@x.org", "signature": "no"},
           {"sendAsEmail": "ana@example.com", "signature": "<b>Ana</b>"}])",
       "<b>Ana</b>"},
      {R"([{"sendAsEmail": "alias@x.org", "isDefault": true, "signature": ""},
           {"sendAsEmail": "ana@example.com", "signature": "later"}])",
       ""},
      {R"([{"sendAsEmail": "ANA@example.com", "signature": "case"}])", ""},
      {R"([])", ""},
  };
  services::GoogleMailEmailsService service(credentials_);
  for (const auto& c : cases) {
    gmail_.set_send_as(json::parse(c.aliases).as_array());
    EXPECT_EQ(helper::get_user_signature(service, ACCOUNT), c.signature) << c.aliases;
  }
  // A failed alias lookup counts as having no signature; the helper returns empty text and does
  // not raise, so a send is not stopped by it.
  gmail_.fail("GET", "/settings/sendAs", 500, "Backend Error");
  EXPECT_EQ(helper::get_user_signature(service, ACCOUNT), "");
}

TEST(GmailSignature, PlacedBeforeTheFirstClosingTagOrAppended) {
  // The signature S\1 contains a backslash and a digit, which must come out unchanged and not be
  // taken for a group reference of a replacement pattern. Closing tags match in either letter
  // case. A body with only an opening body tag still counts as HTML and gets two br tags at its
  // end, while "</ body>" is no tag, so that text is treated as plain and gets two newlines.
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {"<html><body><p>x</p></body></html>", "<html><body><p>x</p><br><br>S\\1</body></html>"},
      {"<p>x</p></BODY></body>", "<p>x</p><br><br>S\\1</BODY></body>"},
      {"<p>x</p></Html>", "<p>x</p><br><br>S\\1</Html>"},
      {"<BODY class=a><p>x", "<BODY class=a><p>x<br><br>S\\1"},
      {"<p>x</ body>", "<p>x</ body>\n\nS\\1"},
      {"plain", "plain\n\nS\\1"},
      {"", "\n\nS\\1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(helper::add_signature(c.body, "S\\1"), c.expected) << c.body;
}

TEST_F(GmailOperationsTest, SendingWithTheSignature) {
  gmail_.set_send_as(json::parse(R"([{"sendAsEmail": "ana@example.com", "isDefault": true,
                                      "signature": "<i>Ana</i>"}])")
                         .as_array());
  services::GoogleMailEmailsService service(credentials_);
  auto req = request<requests::CreateEmailsRequest>(
      R"({"mail_to": ["bo@example.org"], "mail_from": "alias@example.com",
          "mail_body": "Hello", "include_signature": true})");
  helper::send_email(req, service);
  // The signature lookup needs the account's own address, so the profile is read once even though
  // mail_from names another sender. The From header still keeps mail_from, as checked below.
  EXPECT_EQ(to("/profile").size(), 1u);
  const auto read = testing::read_with_python(gmail_.sent().at(0).raw);
  // The body has no HTML tag, so the signature is appended after two newlines: "Hello" becomes
  // "Hello", a blank line and "<i>Ana</i>". The reader gives part contents in base64, so the
  // expected text is encoded before comparing.
  EXPECT_EQ(read.at("parts").at(0).at("content"),
            json::value(kivo::mime::base64_encode("\nHello\n\n<i>Ana</i>\n", 0)));
  EXPECT_EQ(read.at("from"), json::parse(R"([["", "alias@example.com"]])"));

  req.mail_body.reset();  // a signature found, but no body to put it in
  EXPECT_THAT(failure([&] { helper::send_email(req, service); }),
              ::testing::StartsWith("An error occurred: "));
  // Still the one message from the first call: the failure came before anything was sent.
  EXPECT_EQ(gmail_.sent().size(), 1u);
}

TEST_F(GmailOperationsTest, AnInvalidRecipientRefusesTheSend) {
  services::GoogleMailEmailsService service(credentials_);
  // One bad address in mail_cc refuses the whole message even though mail_to is valid. Recipients
  // must be bare addresses; a display name with the address in angle brackets is not accepted, and
  // the error names the field and the value.
  const auto req = request<requests::CreateEmailsRequest>(
      R"({"mail_to": ["bo@example.org"], "mail_cc": ["Cy <cy@example.org>"]})");
  EXPECT_EQ(failure([&] { helper::send_email(req, service); }),
            "An error occurred: Invalid email address in mail_cc: 'Cy <cy@example.org>'");
  EXPECT_TRUE(gmail_.sent().empty());
}

TEST_F(GmailOperationsTest, ListingParameters) {
  services::GoogleMailEmailsService service(credentials_);
  // The search text is trimmed at both ends, including the Unicode spaces U+3000, U+00A0 and
  // U+2003, and q is sent even when nothing is left of it. An explicit null for include_spam_trash
  // drops the parameter, whereas leaving the member out sends false.
  const struct {
    const char* body;
    std::vector<std::string> query;
  } cases[] = {
      {"{}", {"includeSpamTrash=false", "q="}},
      {R"({"query": "  from:bo  "})", {"includeSpamTrash=false", "q=from:bo"}},
      {R"({"query": "   "})", {"includeSpamTrash=false", "q="}},
      {R"({"query": "\u3000from:bo\u00a0\u2003"})", {"includeSpamTrash=false", "q=from:bo"}},
      {R"({"include_spam_trash": null, "label_ids": "INBOX", "max_results": 5, "page_token": "p"})",
       {"labelIds=INBOX", "maxResults=5", "pageToken=p", "q="}},
  };
  for (const auto& c : cases) {
    helper::list_emails(request<requests::ListEmailsRequest>(c.body), service);
    EXPECT_EQ(query_of("/messages"), c.query) << c.body;
  }
}

TEST_F(GmailOperationsTest, ReadingDecodesOnRequestAndWrapsFailures) {
  // The data is base64url, with "-" where plain base64 has "+". "PGI-" gives "<b>", "w6k8" gives
  // the two bytes of "é" and "<", and "L2I-" gives "/b>".
  gmail_.add_message(
      json::parse(R"({"id": "m1", "threadId": "t1", "payload": {"mimeType": "text/html",
      "body": {"size": 3, "data": "PGI-w6k8L2I-"}}})")
          .as_object());
  services::GoogleMailEmailsService service(credentials_);
  const auto plain = helper::get_email_details(
      request<requests::GetEmailDetailsRequest>(R"({"email_id": "m1"})"), service);
  // Without decode the data is passed on just as Gmail encoded it.
  EXPECT_EQ(plain.at("payload").at("body").at("data"), "PGI-w6k8L2I-");
  const auto decoded = helper::get_email_details(
      request<requests::GetEmailDetailsRequest>(
          R"({"email_id": "m1", "decode": true, "format": "metadata", "metadata_headers": ["To", "From"]})"),
      service);
  EXPECT_EQ(decoded.at("payload").at("body").at("data"), "<b>é</b>");
  const auto gets = to("/messages/m1");
  ASSERT_EQ(gets.size(), 2u);
  // The format defaults to "full", and the header names of the second request are sent as a
  // repeated parameter in the order given.
  EXPECT_EQ(gets[0].query_values("format"), std::vector<std::string>{"full"});
  EXPECT_EQ(gets[1].query_values("metadataHeaders"), (std::vector<std::string>{"To", "From"}));

  // Reading, relabelling and untrashing an unknown message must fail in the same way: a common
  // prefix followed by Gmail's own reason, so the caller still learns what went wrong.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] {
             helper::get_email_details(
                 request<requests::GetEmailDetailsRequest>(R"({"email_id": "nope"})"), service);
           },
           [&] {
             helper::modify_email(request<requests::ModifyEmailRequest>(R"({"email_id": "nope"})"),
                                  service);
           },
           [&] {
             helper::untrash_email(
                 request<requests::UntrashEmailRequest>(R"({"email_id": "nope"})"), service);
           }}) {
    const auto text = failure(call);
    EXPECT_THAT(text, ::testing::StartsWith("An error occurred: "));
    EXPECT_THAT(text, ::testing::HasSubstr("Requested entity was not found."));
  }
}

TEST_F(GmailOperationsTest, RelabellingTrashingAndDeleting) {
  gmail_.add_message(
      json::parse(R"({"id": "m1", "threadId": "t1", "labelIds": ["INBOX"]})").as_object());
  services::GoogleMailEmailsService service(credentials_);
  const auto modified = helper::modify_email(
      request<requests::ModifyEmailRequest>(R"({"email_id": "m1", "add_labels": ["STARRED"]})"),
      service);
  EXPECT_EQ(modified.at("labelIds"), json::parse(R"(["INBOX", "STARRED"])"));
  // The list that was not given is sent as null and is not left out, so the body has both members
  // whichever one the caller used.
  EXPECT_EQ(body_of(to("/messages/m1/modify").at(0)),
            json::parse(R"({"addLabelIds": ["STARRED"], "removeLabelIds": null})"));

  // Trashing and deleting answer with a message of the helper's own, while untrashing below
  // returns the Gmail message with its labels.
  EXPECT_EQ(
      json::value(helper::trash_email(request<requests::TrashEmailRequest>(R"({"email_id": "m1"})"),
                                      service)),
      json::parse(
          R"({"message": "Email with ID m1 moved to trash successfully.", "email_id": "m1"})"));
  EXPECT_EQ(helper::untrash_email(request<requests::UntrashEmailRequest>(R"({"email_id": "m1"})"),
                                  service)
                .at("labelIds"),
            json::parse(R"(["INBOX", "STARRED"])"));
  // The message is gone from here on, and the failing delete and trash calls that follow depend on
  // that.
  EXPECT_EQ(
      json::value(helper::delete_email(
          request<requests::DeleteEmailRequest>(R"({"email_id": "m1"})"), service)),
      json::parse(R"({"message": "Email with ID m1 deleted successfully.", "email_id": "m1"})"));
  // A failed call is raised as the other operations raise it, never answered as data.
  EXPECT_THROW(
      helper::delete_email(request<requests::DeleteEmailRequest>(R"({"email_id": "m1"})"), service),
      std::invalid_argument);
  EXPECT_THROW(
      helper::trash_email(request<requests::TrashEmailRequest>(R"({"email_id": "m1"})"), service),
      std::invalid_argument);
}

TEST_F(GmailOperationsTest, DraftsAreBuiltWholeFromTheAccountAddress) {
  services::GoogleMailDraftsService service(
      credentials_, std::make_shared<services::GoogleMailAttachmentsService>(credentials_));
  // mail_from is given on purpose: a draft ignores it and takes the account's address from the
  // profile. A subject alone is enough to create a draft, and the recipient list is then empty.
  const auto created = helper::create_draft(
      request<requests::CreateDraftRequest>(R"({"mail_subject": "Plan", "mail_from": "x@y.org"})"),
      service);
  const std::string id(created.at("id").as_string());
  EXPECT_EQ(to("/profile").size(), 1u);  // one profile read: the body carries no From member
  const auto body = body_of(to("/drafts").at(0));
  // The body is exactly {"message": {"raw": ...}}, so the sizes of one at both levels show that
  // nothing else is sent along.
  EXPECT_EQ(body.as_object().size(), 1u);
  EXPECT_EQ(body.at("message").as_object().size(), 1u);
  auto read = testing::read_with_python(
      kivo::testing::gmail_b64decode(gmail_.draft(id).at("raw").as_string()));
  EXPECT_EQ(read.at("from"), json::parse(R"([["", "ana@example.com"]])"));
  EXPECT_EQ(read.at("to"), json::array());

  const std::string missing = "An error occurred: " + std::string(helper::DRAFT_FIELD_REQUIRED);
  // Taken before the refused calls. The equal count afterwards shows that the check for a
  // recipient, subject or body runs before Google is contacted at all. An empty list and an empty
  // text count as missing, and a cc address does not make up for them.
  const auto before = google_.requests().size();
  EXPECT_EQ(failure([&] {
              helper::create_draft(
                  request<requests::CreateDraftRequest>(
                      R"({"mail_to": [], "mail_subject": "", "mail_cc": ["c@x.org"]})"),
                  service);
            }),
            missing);
  EXPECT_EQ(failure([&] {
              helper::modify_draft(request<requests::ModifyDraftRequest>(R"({"draft_id": "d"})"),
                                   service);
            }),
            missing);
  EXPECT_EQ(google_.requests().size(), before);

  // The id comes from the creation above, so this changes the draft already stored in the fake. It
  // gives only a recipient, which meets the rule that one of the three fields is present.
  helper::modify_draft(request<requests::ModifyDraftRequest>(
                           R"({"draft_id": ")" + id + R"(", "mail_to": ["bo@example.org"]})"),
                       service);
  read = testing::read_with_python(
      kivo::testing::gmail_b64decode(gmail_.draft(id).at("raw").as_string()));
  EXPECT_EQ(read.at("to"), json::parse(R"(["bo@example.org"])"));
  EXPECT_THAT(failure([&] {
                helper::modify_draft(request<requests::ModifyDraftRequest>(
                                         R"({"draft_id": "nope", "mail_body": "b"})"),
                                     service);
              }),
              ::testing::StartsWith("An error occurred: "));

  helper::list_drafts(request<requests::ListDraftRequest>("{}"), service);
  EXPECT_EQ(query_of("/drafts"), (std::vector<std::string>{"includeSpamTrash=false", "q="}));
  // With the raw format, decode turns the whole encoded message into readable MIME text, so a
  // header line can be searched for with its CRLF ending.
  const auto raw =
      helper::get_draft(request<requests::GetDraftRequest>(
                            R"({"draft_id": ")" + id + R"(", "format": "raw", "decode": true})"),
                        service);
  EXPECT_THAT(std::string(raw.at("message").at("raw").as_string()),
              ::testing::HasSubstr("To: bo@example.org\r\n"));
  const auto sent = helper::send_draft(
      request<requests::SendDraftRequest>(R"({"draft_id": ")" + id + R"("})"), service);
  EXPECT_EQ(sent.at("labelIds"), json::parse(R"(["SENT"])"));
  // Sending passes only the draft's id; Gmail already holds the content, so no message is built
  // again.
  EXPECT_EQ(body_of(to("/drafts/send").at(0)), json::value({{"id", id}}));
  // An unknown draft raises Google's own error type here, while modify_draft above reports it as
  // text with the common prefix.
  EXPECT_THROW(
      helper::send_draft(request<requests::SendDraftRequest>(R"({"draft_id": "nope"})"), service),
      kivo::google_api::GoogleApiError);
}

TEST_F(GmailOperationsTest, LabelBodies) {
  services::GoogleMailLabelsService service(credentials_);
  // Each request is paired with the exact body expected. Once either colour is given, both colour
  // members are sent, the missing one as null, and B's #FB4C2F is lowered to #fb4c2f. In D the
  // empty colours count as given and turn into two nulls. In C an explicit null for type removes
  // the member that otherwise defaults to "user".
  const struct {
    const char* request;
    const char* body;
  } creates[] = {
      {R"({"name": "A"})",
       R"({"name": "A", "labelListVisibility": "labelShow", "messageListVisibility": "show", "type": "user"})"},
      {R"({"name": "B", "bgcolor": "#FB4C2F"})",
       R"({"name": "B", "labelListVisibility": "labelShow", "messageListVisibility": "show", "type": "user",
           "color": {"backgroundColor": "#fb4c2f", "textColor": null}})"},
      {R"({"name": "C", "textcolor": "#123456", "type": null})",
       R"({"name": "C", "labelListVisibility": "labelShow", "messageListVisibility": "show",
           "color": {"backgroundColor": null, "textColor": "#123456"}})"},
      {R"({"name": "D", "bgcolor": "", "textcolor": ""})",
       R"({"name": "D", "labelListVisibility": "labelShow", "messageListVisibility": "show", "type": "user",
           "color": {"backgroundColor": null, "textColor": null}})"},
  };
  // Index i works on both lists only while each create sends exactly one request to /labels; a
  // further request to that path would shift the pairs.
  for (std::size_t i = 0; i < std::size(creates); ++i) {
    helper::create_labels(request<requests::CreateLabelsRequest>(creates[i].request), service);
    EXPECT_EQ(body_of(to("/labels").at(i)), json::parse(creates[i].body)) << creates[i].request;
  }
  EXPECT_THROW(
      helper::create_labels(request<requests::CreateLabelsRequest>(R"({"name": "A"})"), service),
      kivo::google_api::GoogleApiError);  // Gmail's 409, unwrapped

  const std::string id(gmail_.label("Label_1").at("id").as_string());
  // Only the id is given, yet the defaults for visibility and type are still sent, while the name
  // is left out because it has no default.
  helper::modify_labels(request<requests::ModifyLabelsRequest>(R"({"label_id": ")" + id + R"("})"),
                        service);
  EXPECT_EQ(
      body_of(to("/labels/" + id).at(0)),
      json::parse(
          R"({"labelListVisibility": "labelShow", "messageListVisibility": "show", "type": "user"})"));
  const auto before = google_.requests().size();
  // Nulling the three defaulted members leaves nothing to send. The helper refuses before calling
  // Gmail, which the unchanged request count confirms.
  EXPECT_EQ(failure([&] {
              helper::modify_labels(request<requests::ModifyLabelsRequest>(
                                        R"({"label_id": "L", "label_list_visibility": null,
                                            "message_list_visibility": null, "type": null})"),
                                    service);
            }),
            "No valid fields provided for update.");
  EXPECT_EQ(google_.requests().size(), before);
  gmail_.fail("PUT", "/labels/" + id, 400, "Invalid label name");
  // Gmail's reason must come through, but without the prefix that get_label_details puts before
  // its failures further down.
  EXPECT_THAT(failure([&] {
                helper::modify_labels(request<requests::ModifyLabelsRequest>(
                                          R"({"label_id": ")" + id + R"(", "name": "x"})"),
                                      service);
              }),
              ::testing::AllOf(::testing::HasSubstr("Invalid label name"),
                               ::testing::Not(::testing::HasSubstr("An error occurred"))));

  EXPECT_EQ(
      json::value(helper::delete_labels(
          request<requests::DeleteLabelRequest>(R"({"label_id": ")" + id + R"("})"), service)),
      json::value({{"status", "success"}, {"message", "Label " + id + " deleted."}}));
  EXPECT_THAT(failure([&] {
                helper::get_label_details(
                    request<requests::GetLabelDetailsRequest>(R"({"label_id": "nope"})"), service);
              }),
              ::testing::StartsWith("An error occurred: "));
  // Four labels were created, the repeated "A" was refused and one label was deleted, so 4 - 1 = 3
  // remain.
  EXPECT_EQ(helper::list_labels(service).at("labels").as_array().size(), 3u);
}

TEST_F(GmailOperationsTest, ThreadParameters) {
  gmail_.add_thread(
      json::parse(
          R"({"id": "t1", "messages": [{"id": "m1", "payload": {"body": {"data": "aGk="}}}]})")
          .as_object());
  services::GoogleMailThreadsService service(credentials_);
  helper::list_threads(request<requests::ListThreadsRequest>("{}"), service);
  // Unlike the message and draft listings, the thread listing sends no empty q when no search text
  // is given.
  EXPECT_EQ(query_of("/threads"), std::vector<std::string>{"includeSpamTrash=false"});
  const auto decoded = helper::thread_details(
      request<requests::GetThreadDetailsRequest>(
          R"({"thread_id": "t1", "format": null, "metadata_headers": [], "decode": true})"),
      service);
  // A null format falls back to "full", and an empty list of header names adds no parameter.
  EXPECT_EQ(query_of("/threads/t1"), std::vector<std::string>{"format=full"});
  // Decoding reaches into each message of the thread: "aGk=" without its padding is "hi".
  EXPECT_EQ(decoded.at("messages").at(0).at("payload").at("body").at("data"), "hi");
  helper::modify_thread(request<requests::ModifyThreadLabelsRequest>(
                            R"({"thread_id": "t1", "remove_labels": ["A"]})"),
                        service);
  EXPECT_EQ(body_of(to("/threads/t1/modify").at(0)),
            json::parse(R"({"addLabelIds": null, "removeLabelIds": ["A"]})"));
  EXPECT_THROW(helper::thread_details(
                   request<requests::GetThreadDetailsRequest>(R"({"thread_id": "nope"})"), service),
               kivo::google_api::GoogleApiError);
}

// Runs with TZ set to `zone`, then restores the process's zone.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The value is copied into old_ at once, because changing the variable may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Runs when the enclosing block ends, also when an assertion leaves it early, so a later test
  // does not inherit the zone.
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from being set to empty text. The destructor
  // needs this to choose between setting the variable and removing it.
  std::optional<std::string> old_;
};

TEST_F(GmailOperationsTest, AutoReplyBodyAndLocalMidnights) {
  services::GoogleMailAutoReplyService service(credentials_);
  {
    ZoneGuard utc("UTC");
    helper::set_auto_reply(
        request<requests::SetAutoReplySettingsRequest>(
            R"({"enable_auto_reply": null, "start_time": "", "response_subject": ""})"),
        service);
    // A null for enabling becomes false and an empty start date sends no startTime, but an empty
    // subject is kept, because it is a legitimate way to clear the subject.
    EXPECT_EQ(json::value(gmail_.vacation()),
              json::parse(R"({"enableAutoReply": false, "restrictToContacts": false,
                              "restrictToDomain": false, "responseSubject": ""})"));
    helper::set_auto_reply(
        request<requests::SetAutoReplySettingsRequest>(
            R"({"enable_auto_reply": true, "start_time": "2023-05-15", "end_time": "2023-5-15",
                                   "response_body": "p", "response_body_html": "<p>h</p>"})"),
        service);
    // The end date is inclusive. Both dates are 15 May, so startTime is midnight of that day and
    // endTime is the following midnight, 86400000 ms later. The end date is written "2023-5-15",
    // which shows that a month without a leading zero is accepted.
    EXPECT_EQ(
        json::value(gmail_.vacation()),
        json::parse(
            R"({"enableAutoReply": true, "restrictToContacts": false, "restrictToDomain": false,
                              "responseBodyPlainText": "p", "responseBodyHtml": "<p>h</p>",
                              "startTime": 1684108800000, "endTime": 1684195200000})"));
  }
  {
    // Berlin moves to summer time on 2023-03-26: that local day lasts 23 hours.
    ZoneGuard berlin("Europe/Berlin");
    // Midnight in Berlin is 23:00 UTC of the day before. The next midnight is already in summer
    // time, at 22:00 UTC, so the two values differ by 82800000 ms, or 23 hours. Adding a constant
    // 24 hours would miss the right instant.
    EXPECT_EQ(helper::local_midnight_ms("2023-03-26"), 1679785200000);
    EXPECT_EQ(helper::local_midnight_ms("2023-03-26", 1), 1679868000000);
    EXPECT_EQ(helper::local_midnight_ms("2023-07-01"), 1688162400000);
  }
  const auto before = google_.requests().size();
  // Covers wrong separators, a trailing time, a two-digit year, a three-digit month, a leading
  // space and dates that do not exist. 2024-02-30 is there because 2024 is a leap year and still
  // has no such day.
  for (const char* bad : {"2023/05/15", "2023-02-30", "2023-05-15T10:00", "23-05-15", "2023-13-01",
                          "2023-005-15", "2024-02-30", " 2023-05-15"}) {
    EXPECT_EQ(failure([&] {
                auto req = request<requests::SetAutoReplySettingsRequest>("{}");
                req.end_time = bad;
                helper::set_auto_reply(req, service);
              }),
              helper::INVALID_DATE_FORMAT)
        << bad;
  }
  // The leap day is a valid date and starts one full day after 28 February.
  EXPECT_EQ(helper::local_midnight_ms("2024-02-29") - helper::local_midnight_ms("2024-2-28"),
            86400000);
  EXPECT_EQ(google_.requests().size(), before);
  EXPECT_EQ(json::value(service.get_auto_reply()), json::value(gmail_.vacation()));
}

TEST_F(GmailOperationsTest, AttachmentContentAsGmailGivesIt) {
  // The ids contain a space and a plus sign, which have to be escaped in the URL path. The
  // attachment is found only if they reach the fake unchanged.
  gmail_.add_message(json::parse(R"({"id": "m 1", "threadId": "t"})").as_object());
  gmail_.add_attachment("m 1", "a+1", "bytes\xff");
  services::GoogleMailAttachmentsService service(credentials_);
  const auto answer = service.get_attachment("m 1", "a+1");
  EXPECT_EQ(answer.at("data"), json::value(kivo::testing::gmail_b64encode("bytes\xff")));
  // The size counts the decoded bytes: five letters and the byte 0xff make six, not the length of
  // the base64 text.
  EXPECT_EQ(answer.at("size"), 6);
  EXPECT_THROW(service.get_attachment("m 1", "other"), kivo::google_api::GoogleApiError);
}

}  // namespace
}  // namespace kivo::google_mail

namespace kivo::google_mail {
namespace {

// The download reads Gmail's answer as it arrives: only the top-level "data" text counts, and
// it must be strict base64url.
TEST(GmailAttachment, BytesReadFromTheAnswerAsItArrives) {
  FakeGoogle google;  // without the mailbox: this answer stands for Gmail's
  const auto config = std::make_shared<kivo_core::ConfigService>(
      std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", google.root_url()}});
  const kivo::google::auth::GoogleCredentials credentials(google.issue_access_token(ACCOUNT),
                                                          std::nullopt, std::nullopt, config);
  std::string answer;
  // The handler holds a reference to answer, so the loop below changes what the server sends by
  // assigning to that variable before each fetch.
  google.route("GET", "/gmail/v1/users/me/messages/{m}/attachments/{a}",
               [&answer](kivo::web::Request&) {
                 return kivo::web::raw_response(200, answer, "application/json");
               });
  // Every 7th character escaped, so escapes also straddle the chunks the body arrives in.
  std::string escaped;
  // "A" is the zero digit of base64, so 400000 characters form 100000 groups of four, and each
  // group decodes to three zero bytes: 300000 in total.
  for (int i = 0; i < 400000; ++i) escaped += i % 7 == 0 ? "\\u0041" : "A";
  // The three failures share the status 502 and differ only in their message: data that does not
  // decode, a JSON answer without usable data, and an answer that is not one JSON object.
  enum Outcome { BYTES, BAD_DATA, NO_DATA, NOT_JSON };
  // Of two "data" members the last one counts, for good data as well as bad, and those inside
  // nested objects or lists are ignored. Padding may be left out, but it may not be excessive or
  // stand in the middle. A single character holds six bits and so cannot form a byte, and "+"
  // belongs to plain base64. An empty body counts as holding no data, and white space after the
  // object is allowed.
  const struct {
    std::string answer;
    Outcome outcome;
    std::string bytes;
  } cases[] = {
      {R"({"size": 2, "data": "aGk="})", BYTES, "hi"},
      {R"({"data": "aGk", "size": 2})", BYTES, "hi"},
      {R"({"nested": {"data": "eHg="}, "list": [{"data": "eHg="}], "data": "aGk="})", BYTES, "hi"},
      {R"({"data": "eHg=", "data": "aGk="})", BYTES, "hi"},
      {R"({"size": 99999999999999, "data": "_-8"})", BYTES, "\xff\xef"},
      {R"({"data": ""})", BYTES, ""},
      {"{\"data\": \"" + escaped + "\"}", BYTES, std::string(300000, '\0')},
      {R"({"data": "aGk=="})", BAD_DATA, ""},
      {R"({"data": "aG=k"})", BAD_DATA, ""},
      {R"({"data": "a"})", BAD_DATA, ""},
      {R"({"data": "aGk+"})", BAD_DATA, ""},
      {R"({"data": "aGk=", "data": "a"})", BAD_DATA, ""},
      {R"({"size": 0})", NO_DATA, ""},
      {R"({"data": 5})", NO_DATA, ""},
      {R"({"data": null})", NO_DATA, ""},
      {"", NO_DATA, ""},
      {R"(["aGk="])", NOT_JSON, ""},
      {R"({"data": "aGk=")", NOT_JSON, ""},
      {R"({"data": "aGk="} x)", NOT_JSON, ""},
      {R"({"data": "aGk="} {"data": "eHg="})", NOT_JSON, ""},
      {"{\"data\": \"aGk=\"} \n", BYTES, "hi"},
  };
  services::GoogleMailAttachmentsService service(credentials);
  for (const auto& c : cases) {
    // Cut to 60 characters because one of the answers is hundreds of thousands of characters long.
    SCOPED_TRACE(c.answer.substr(0, 60));
    answer = c.answer;
    // Wrapped in a lambda so that the call happens inside the try block for the failing cases.
    const auto fetch = [&] {
      return routes::GoogleMailAttachmentsRoutes::fetch_attachment_bytes(service, "m", "a");
    };
    switch (c.outcome) {
      case BYTES:
        // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
        EXPECT_TRUE(fetch() == c.bytes);
        break;
      case BAD_DATA:
      case NO_DATA:
      case NOT_JSON:
        try {
          fetch();
          // Reached only if the fetch returned normally, which would mean that a broken answer was
          // accepted.
          ADD_FAILURE() << "answered";
        } catch (const kivo_core::KivoException& e) {
          // Google's answer at fault, never the caller's request nor a 500.
          EXPECT_EQ(e.status_code(), 502);
          EXPECT_EQ(
              e.message(),
              c.outcome == NOT_JSON ? "Google sent an answer that is not a JSON object"
              : c.outcome == NO_DATA
                  ? "Google sent an answer of an unexpected shape: it holds no attachment data"
                  : "Google sent an answer of an unexpected shape: its attachment data is "
                    "not valid base64url");
        }
        break;
    }
  }
  // The decoder is also called directly, where bad input raises std::invalid_argument instead of
  // the 502 that the fetch reports.
  EXPECT_EQ(routes::GoogleMailAttachmentsRoutes::decode_base64url_strict("aGk="), "hi");
  EXPECT_THROW(routes::GoogleMailAttachmentsRoutes::decode_base64url_strict("aGk=="),
               std::invalid_argument);
}

}  // namespace
}  // namespace kivo::google_mail
