/*
 * Builds Gmail messages from sets of fields, serialises them and lets Python's email package read
 * them back, so the checks rest on an independent parser. The usual path runs from `basic` through
 * `set_email_message` and `serialize` to a JSON reading of headers and decoded parts. Tests with
 * several cases build all their messages first and read them in one Python process, matching
 * results to cases by index. Other tests call the address, disposition and media type helpers
 * directly. The last test compares the Base64 form used for sending with the plain serialisation.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/mime_extensions.h"
#include "kivo_server_plugins/google_mail/utils/email.h"
#include "platform/mime/encoding.h"
#include "tests/kivo_server_plugins/google_mail/mail_reader.h"
#include "tests/support/fake_google/fake_gmail.h"

namespace kivo::google_mail {
namespace {

namespace json = boost::json;
using kivo::handler::InputFile;
using testing::read_with_python;
using utils::EmailMessageFields;

// The declared type defaults to image/png even for files that are plainly something else, so a
// part typed from the declaration instead of the file name would show up.
InputFile upload(std::string name, std::string content, std::string declared = "image/png") {
  return InputFile(kivo::web::UploadedFile::from_memory(
      "mail_attachments", std::move(name), std::move(content), {{"content-type", declared}}));
}

// The result must be one unbroken run of text, as Python's `b64encode` gives, because contents are
// compared as strings.
std::string b64(std::string_view s) { return kivo::mime::base64_encode(s, 0); }

// Keeps order and repeated names, so comparing the whole list also catches a header that is
// doubled or out of place.
std::vector<std::string> header_names(const json::value& read) {
  std::vector<std::string> names;
  for (const auto& h : read.at("headers").as_array())
    names.emplace_back(h.as_array()[0].as_string());
  return names;
}

// Takes the first header whose name matches exactly, case included. The marker for a missing
// header keeps it apart from one that is present but empty, as Subject and Cc can be.
std::string header(const json::value& read, std::string_view name) {
  for (const auto& h : read.at("headers").as_array())
    if (h.as_array()[0].as_string() == name) return std::string(h.as_array()[1].as_string());
  return "<absent>";
}

// The smallest usual message: no files, copies or threading headers. Each test changes its own
// copy.
EmailMessageFields basic() {
  EmailMessageFields f;
  f.mail_to = "ana@example.com, bo@example.org";
  f.mail_from = "me";
  f.mail_subject = "Hello";
  f.mail_body = "<p>Hi</p>";
  return f;
}

TEST(GmailMessage, SinglePartIsHtmlInTheTemplateWithEveryHeaderInOrder) {
  // The braces check that filling the template leaves such text in the body alone; the second case
  // has no body at all.
  const std::optional<std::string> bodies[] = {"<p>Hi {x}</p>\nbye", std::nullopt};
  std::vector<std::string> built;
  for (const auto& body : bodies) {
    auto f = basic();
    f.mail_body = body;
    // An unset subject must still give a Subject header, with an empty value.
    f.mail_subject.reset();
    built.push_back(utils::set_email_message(f).serialize());
  }
  const auto reads = testing::read_all_with_python(built);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& body = bodies[i];
    const auto& read = reads[i];
    EXPECT_TRUE(read.at("defects").as_array().empty()) << read;
    EXPECT_FALSE(read.at("multipart").as_bool());
    EXPECT_EQ(header_names(read),
              (std::vector<std::string>{"Content-Type", "Content-Transfer-Encoding", "MIME-Version",
                                        "To", "From", "Subject", "Cc", "Bcc"}));
    EXPECT_EQ(header(read, "Subject"), "");
    EXPECT_EQ(header(read, "Cc"), "");
    const auto& part = read.at("parts").at(0);
    EXPECT_EQ(part.at("type"), "text/html");
    EXPECT_EQ(part.at("charset"), "utf-8");
    // The template puts a newline before and after the body, so a missing body decodes to two
    // newlines.
    EXPECT_EQ(part.at("content"), json::value(b64("\n" + body.value_or("") + "\n")));
    EXPECT_EQ(read.at("to"), json::parse(R"(["ana@example.com", "bo@example.org"])"));
    // The decoded text holds plain newlines while the message itself has none outside CRLF, so
    // they must travel inside the transfer encoding.
    EXPECT_FALSE(read.at("bare_lf").as_bool());
  }
}

TEST(GmailMessage, FilesFollowTheHtmlTextWithTypesFromTheirNames) {
  std::string binary;
  // 7 shares no factor with 256, so the 3000 bytes run through all 256 values, NUL and line ends
  // included.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 7);
  auto f = basic();
  // The names cover an upper-case extension, characters that need escaping, a long name outside
  // ASCII, one name used twice and one without an extension. The second report.pdf is empty and
  // must still become a part.
  f.mail_attachments = std::vector<InputFile>{
      upload("report.pdf", binary),
      upload("notes.txt", "plain\n"),
      upload("Fichier été 📎 résumé très long pour couper les sections.PDF", "x"),
      upload("a\"b\\c", "q"),
      upload("report.pdf", ""),
      upload("noextension", "n")};
  const auto read = read_with_python(utils::set_email_message(f).serialize());
  EXPECT_TRUE(read.at("defects").as_array().empty()) << read;
  ASSERT_TRUE(read.at("multipart").as_bool());
  EXPECT_EQ(header_names(read), (std::vector<std::string>{"Content-Type", "MIME-Version", "To",
                                                          "From", "Subject", "Cc", "Bcc"}));
  const auto& parts = read.at("parts").as_array();
  // The HTML text plus six files.
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_EQ(parts[0].at("type"), "text/html");
  // Beside attachments, ASCII text is labelled us-ascii, whereas the message without attachments
  // above carries utf-8.
  EXPECT_EQ(parts[0].at("charset"), "us-ascii");
  EXPECT_EQ(parts[0].at("cte"), "7bit");
  EXPECT_EQ(parts[0].at("content"), json::value(b64("\r\n<p>Hi</p>\r\n")));  // 7bit: CRLF
  const struct {
    const char* type;
    const char* filename;
    std::string content;
  } files[] = {
      {"application/pdf", "report.pdf", binary},
      {"text/plain", "notes.txt", "plain\n"},
      {"application/pdf", "Fichier été 📎 résumé très long pour couper les sections.PDF", "x"},
      {"application/octet-stream", "a\"b\\c", "q"},
      {"application/pdf", "report.pdf", ""},
      {"application/octet-stream", "noextension", "n"}};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].filename);
    // Part 0 is the HTML text, so file i sits at i + 1.
    const auto& p = parts[i + 1];
    EXPECT_EQ(p.at("type"), files[i].type);
    EXPECT_EQ(p.at("filename"), files[i].filename);
    EXPECT_EQ(p.at("disposition"), "attachment");
    EXPECT_EQ(p.at("cte"), "base64");
    EXPECT_EQ(p.at("content"), json::value(b64(files[i].content)));
  }
  const auto built = utils::set_email_message(f).serialize();
  // Walks the message line by line. `min` turns a missing CRLF into the end of the text, so a last
  // line without one is measured too, and adding 2 steps over the line end. The limit of 78 leaves
  // out the CRLF itself.
  for (std::size_t at = 0, next = 0; at < built.size(); at = next + 2) {
    next = std::min(built.find("\r\n", at), built.size());
    EXPECT_LE(next - at, 78u) << built.substr(at, next - at);
  }
}

// Quotes and backslashes inside the quoted name get a backslash in front. A name outside ASCII
// moves to the extended parameter, where each UTF-8 byte is percent-encoded: é is the two bytes C3
// A9 and becomes %C3%A9.
TEST(GmailMessage, DispositionOfAsciiNamesIsOneQuotedParameter) {
  EXPECT_EQ(kivo::mime::attachment_disposition("report.pdf"),
            "attachment; filename=\"report.pdf\"");
  EXPECT_EQ(kivo::mime::attachment_disposition("a\"b\\c"), "attachment; filename=\"a\\\"b\\\\c\"");
  EXPECT_EQ(kivo::mime::attachment_disposition("été.txt"),
            "attachment; filename*=utf-8''%C3%A9t%C3%A9.txt");
}

TEST(GmailMessage, TextEncodingOfTheHtmlPart) {
  const std::string long_line(2000, 'a');
  // Short ASCII lines stay 7bit and text outside ASCII becomes base64. A line of 2000 characters,
  // a lone carriage return or a NUL byte cannot travel as 7bit and falls to quoted-printable. The
  // NUL case states its length of 8, because a plain literal would end at the NUL.
  const struct {
    std::string body;
    const char* charset;
    const char* cte;
  } cases[] = {{"<p>plain</p>", "us-ascii", "7bit"},
               {"<p>Grüße</p>", "utf-8", "base64"},
               {long_line, "us-ascii", "quoted-printable"},
               {"a\rb = c \nd\t", "us-ascii", "quoted-printable"},
               {std::string("nul\0byte", 8), "us-ascii", "quoted-printable"}};
  std::vector<std::string> built;
  for (const auto& c : cases) {
    auto f = basic();
    f.mail_body = c.body;
    // One file is enough to make the message multipart, which puts the HTML text in part 0 with a
    // charset and encoding of its own.
    f.mail_attachments = std::vector<InputFile>{upload("a.txt", "a")};
    built.push_back(utils::set_email_message(f).serialize());
  }
  const auto reads = testing::read_all_with_python(built);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.body.substr(0, 20));
    const auto& read = reads[i];
    EXPECT_TRUE(read.at("defects").as_array().empty()) << read;
    const auto& html = read.at("parts").at(0);
    EXPECT_EQ(html.at("charset"), c.charset);
    EXPECT_EQ(html.at("cte"), c.cte);
    std::string expected = "\n" + c.body + "\n";
    // Base64 carries the bytes as they are, so just the other two encodings show converted line
    // ends.
    if (std::string_view(c.cte) != "base64") {
      // Line ends travel as CRLF.
      std::string crlf;
      // Puts a carriage return before every newline and leaves a lone one as it is: "\n" becomes
      // "\r\n", while "a\rb" stays unchanged.
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == '\n') crlf += '\r';
        crlf += expected[i];
      }
      EXPECT_EQ(html.at("content"), json::value(b64(crlf)));
    } else {
      EXPECT_EQ(html.at("content"), json::value(b64(expected)));
    }
    // 998 is the longest line RFC 5322 allows without its CRLF; the body of 2000 characters passes
    // only if it is broken up.
    EXPECT_LE(read.at("max_line").as_int64(), 998);
  }
}

TEST(GmailMessage, HeadersOutsideAsciiAreEncodedWords) {
  std::string subject;
  // Mixes characters of one to four UTF-8 bytes over a length that needs many encoded words. The
  // comparison below fails if a split loses or damages a character or a space.
  for (int i = 0; i < 40; ++i) subject += "Grüße €😀 ";
  auto f = basic();
  f.mail_subject = subject;
  f.mail_from = "José Núñez <jose@example.com>";
  f.mail_cc = "c@example.com";
  f.in_reply_to = "<id1@example.com>";
  const auto built = utils::set_email_message(f).serialize();
  const auto read = read_with_python(built);
  EXPECT_TRUE(read.at("defects").as_array().empty()) << read;
  EXPECT_EQ(header(read, "Subject"), subject);
  // The display name is encoded while the address stays readable, and the reader separates the two
  // again.
  EXPECT_EQ(read.at("from"), json::parse(R"([["José Núñez", "jose@example.com"]])"));
  EXPECT_EQ(header(read, "Cc"), "c@example.com");
  EXPECT_EQ(header(read, "In-Reply-To"), "<id1@example.com>");
  EXPECT_EQ(header(read, "References"), "<absent>");
  EXPECT_LE(read.at("max_line").as_int64(), 78);
  // Every encoded word holds at most 75 characters.
  std::size_t at = 0;
  // The opening mark is 10 characters long, so the search for the end starts at the encoded text.
  // Adding 2 to `end` counts the closing mark as part of the word.
  while ((at = built.find("=?utf-8?b?", at)) != std::string::npos) {
    const auto end = built.find("?=", at + 10);
    EXPECT_LE(end + 2 - at, 75u);
    at = end;
  }
}

TEST(GmailMessage, ThreadingHeadersOnlyWhenGiven) {
  const struct {
    std::optional<std::string> in_reply_to, references;
    // Names expected after Bcc, in this order. An empty string counts as not given, so the second
    // case expects none, like the first.
    std::vector<std::string> extra;
  } cases[] = {{std::nullopt, std::nullopt, {}},
               {"", "", {}},
               {"<a@x>", std::nullopt, {"In-Reply-To"}},
               {"<a@x>", "<a@x> <b@x>", {"In-Reply-To", "References"}},
               {std::nullopt, "<a@x>", {"References"}}};
  std::vector<std::string> built;
  for (const auto& c : cases) {
    auto f = basic();
    f.in_reply_to = c.in_reply_to;
    f.references = c.references;
    built.push_back(utils::set_email_message(f).serialize());
  }
  const auto reads = testing::read_all_with_python(built);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto names = header_names(reads[i]);
    std::vector<std::string> expected{
        "Content-Type", "Content-Transfer-Encoding", "MIME-Version", "To", "From", "Subject", "Cc",
        "Bcc"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(names, expected);
  }
}

TEST(GmailMessage, LineBreaksInHeaderValuesAreRefusedBeforeAnythingIsRead) {
  auto file = upload("a.txt", "content");
  // A lambda, because the position is read again after each attempt; an unchanged value shows that
  // the refusal came before the file's content was touched.
  const auto position = [&] { return file.file->tellg(); };
  const auto start = position();
  // A line break would end the header and let the rest of the value pass as a header of its own.
  // `what` doubles as the text the error must contain. In the last case the bad name belongs to
  // the second file, so all names have to be checked before the first file is read.
  const struct {
    const char* what;
    std::function<void(EmailMessageFields&)> change;
  } cases[] = {
      {"Subject", [](auto& f) { f.mail_subject = "Hi\r\nBcc: x@evil.example"; }},
      {"From", [](auto& f) { f.mail_from = "me\n"; }},
      {"In-Reply-To", [](auto& f) { f.in_reply_to = "<a@x>\rX: y"; }},
      {"References", [](auto& f) { f.references = "<a@x>\n"; }},
      {"file name", [](auto& f) { f.mail_attachments->push_back(upload("a\r\nb.txt", "x")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from fresh fields leaves one bad value per case.
    auto f = basic();
    f.mail_attachments = std::vector<InputFile>{file};
    c.change(f);
    try {
      utils::set_email_message(f);
      ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
    EXPECT_EQ(position(), start);
  }
}

TEST(GmailMessage, AddressListsAreJoinedOrRefusedWhole) {
  using L = std::optional<std::vector<std::string>>;
  EXPECT_EQ(utils::convert_email_to_str("mail_to", L()), "");
  EXPECT_EQ(utils::convert_email_to_str("mail_to", L(std::vector<std::string>{})), "");
  // Order, upper case and repeated addresses are kept; the list is joined, not normalised.
  EXPECT_EQ(
      utils::convert_email_to_str("mail_to", L({"A@Example.com", "b.c+d@x.org", "A@Example.com"})),
      "A@Example.com, b.c+d@x.org, A@Example.com");
  // The faulty entry stands last in each list, which is why `back()` is looked for in the message.
  // A display name or a leading space is enough for refusal.
  for (const L& bad : {L({"a@x.org", "not an address"}), L({"Ana <ana@x.org>"}), L({" a@x.org"})}) {
    try {
      utils::convert_email_to_str("mail_cc", bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("mail_cc"), std::string::npos) << text;
      EXPECT_NE(text.find(bad->back()), std::string::npos) << text;
      // The quotes matter: the valid first address must not be named as refused, while the entry
      // with a leading space does not match this text.
      EXPECT_EQ(text.find("'a@x.org'"), std::string::npos) << text;
    }
  }
}

TEST(GmailMessage, AddressLengthsAndRecipientCountFollowTheirBounds) {
  using L = std::optional<std::vector<std::string>>;
  const std::string label63(63, 'd'), local64(64, 'l');
  // Longest accepted: local part 64, labels 63, 254 in all.
  const std::string longest = local64 + "@" + label63 + "." + label63 + "." + std::string(61, 'e');
  ASSERT_EQ(longest.size(), 254u);
  EXPECT_EQ(utils::convert_email_to_str("mail_to", L({longest})), longest);
  // Each entry breaks a bound: 255 characters in all with every label still within 63, a local
  // part of 65, a label of 64, and a domain of about a million characters made of tiny labels.
  for (const std::string& bad :
       {longest + "e", local64 + "l@x.org", "a@" + label63 + "d.org", "a@" + [] {
          std::string domain;
          for (int i = 0; i < 500000; ++i) domain += "a.";
          return domain;
        }() + "com"}) {
    // Traces the size, not the address, which can be a million characters long.
    SCOPED_TRACE(bad.size());
    try {
      utils::convert_email_to_str("mail_to", L({bad}));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_LT(std::string(e.what()).size(), 200u);  // the refusal does not echo the input
    }
  }
  // Many refused entries: a few are named, the rest counted.
  try {
    // Of 1000 bad entries three are named, which leaves the 997 in the text.
    utils::convert_email_to_str("mail_bcc", L(std::vector<std::string>(1000, "nope")));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(" and 997 more"), std::string::npos) << e.what();
  }

  // The counts are added up: 60 + 40 + 0 = 100 is still accepted, one more is refused and the
  // message gives the sum, 101.
  EXPECT_NO_THROW(utils::check_recipient_count({60, 40, 0}));
  try {
    utils::check_recipient_count({60, 40, 1});
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("101"), std::string::npos) << e.what();
  }
}

TEST(GmailMessage, MediaTypesFromTheCompiledInTable) {
  // Lookup ignores case and any directory in front. A name that is nothing but a dot and letters
  // counts as having no extension, and both that and an unknown extension give the general binary
  // type.
  const std::pair<const char*, const char*> by_name[] = {
      {"report.pdf", "application/pdf"},
      {"NOTES.TXT", "text/plain"},
      {"photo.JpG", "image/jpeg"},
      {"dir/page.html", "text/html"},
      {"archive", "application/octet-stream"},
      {".txt", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"data.csv", "text/csv"}};
  for (const auto& [name, type] : by_name)
    EXPECT_EQ(kivo::common::media_type_for_filename(name), type) << name;
  // The reverse lookup gives one extension with its dot. An unknown type yields nothing, where the
  // lookup by name falls back to a default.
  EXPECT_EQ(kivo::common::extension_for_media_type("image/jpeg"), ".jpg");
  EXPECT_EQ(kivo::common::extension_for_media_type("text/plain"), ".txt");
  EXPECT_EQ(kivo::common::extension_for_media_type("application/pdf"), ".pdf");
  EXPECT_EQ(kivo::common::extension_for_media_type("application/x-empty"), std::nullopt);
}

}  // namespace
}  // namespace kivo::google_mail

namespace kivo::google_mail {
namespace {

// The boundary of a serialised multipart message, or "" for a single part.
std::string boundary_of(const std::string& message) {
  // The searched text is 10 characters long, so the value starts at `at + 10` and runs to the next
  // quote. With `at` = 5 and a closing quote at 18, it is the 3 characters from 15.
  const auto at = message.find("boundary=\"");
  if (at == std::string::npos) return {};
  return message.substr(at + 10, message.find('"', at + 10) - at - 10);
}

// `raw` is written straight from the parts: file sizes around the Base64 line (57 bytes) and
// around the encoder's block, which the outer encoding must cross without a seam.
TEST(GmailMessage, RawIsTheUrlSafeBase64OfTheSerialisedMessage) {
  for (const std::size_t size : {0, 1, 2, 3, 56, 57, 58, 14591, 14592, 14593, 100000}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The multiplication alone repeats every 256 bytes. The shifted term adds one more for each
    // 512 bytes, so byte 0 is 0 and byte 512 is 1, and a block that is lost or swapped changes the
    // content.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + (i >> 9));
    EmailMessageFields f = basic();
    // Size 0 attaches nothing, which covers the single part message that has no boundary.
    if (size > 0) f.mail_attachments = std::vector<InputFile>{upload("a.bin", content)};
    const auto message = utils::set_email_message(f);
    const std::string raw = utils::encode_raw(message);
    // The member's text has the same length as the direct encoding; contents are not compared
    // here, since boundaries differ between serialisations.
    EXPECT_EQ(std::string(utils::raw_member(message)).size(), raw.size());
    std::string decoded = kivo::testing::gmail_b64decode(raw);
    std::string text = message.serialize();
    // Each serialisation draws its own boundary.
    const std::string mine = boundary_of(text);
    const std::string theirs = boundary_of(decoded);
    ASSERT_EQ(mine.empty(), theirs.empty());
    // Replaces the decoded message's boundary with that of `text` wherever it occurs, continuing
    // after each replacement. The check for an empty boundary is needed because an empty string is
    // found at every position and the loop would not end.
    for (auto at = decoded.find(theirs); !theirs.empty() && at != std::string::npos;
         at = decoded.find(theirs, at + mine.size()))
      decoded.replace(at, theirs.size(), mine);
    EXPECT_TRUE(decoded == text);
    // Padding is kept, so the length is rounded up to whole groups of three bytes: 4 bytes give (4
    // + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(raw.size(), (text.size() + 2) / 3 * 4);
  }
}

}  // namespace
}  // namespace kivo::google_mail
