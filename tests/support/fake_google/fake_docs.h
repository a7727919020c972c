#pragma once
// A stand-in for the Docs API on a FakeGoogle: documents.get serves stored documents as they
// stand, documents.batchUpdate checks every request against Docs' schema (docs_schema.json)
// and applies it to a simple index model of each segment, so tests can read the resulting
// text and the text each style request covered. A refused batch changes nothing and answers
// 400, as Docs does.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tests/support/fake_google/fake_google.h"

namespace kivo::testing {

class FakeDocs {
 public:
  // Registers the documents routes on `google`; requests need a token `google` issued.
  explicit FakeDocs(FakeGoogle& google);
  FakeDocs(const FakeDocs&) = delete;
  FakeDocs& operator=(const FakeDocs&) = delete;

  // `document` is what documents.get answers; its body's indexes seed the index model.
  void add_document(const std::string& id, boost::json::object document);

  // The model text of a segment ("" the body, else a footnote id), UTF-8, with markers:
  // <S> section break, <T> </T> table start and end, <R> row, <C> cell, <PB> page break,
  // <IMG> image, <FN> footnote reference, <X> any other element.
  std::string text(const std::string& id, const std::string& segment = "") const;

  struct Styled {
    std::string kind;     // "updateTextStyle", "updateParagraphStyle"
    std::string segment;  // "" for the body
    std::string text;     // covered, with markers
    std::string fields;
    boost::json::object style;
  };
  std::vector<Styled> styles(const std::string& id) const;
  // "PRESET level:text" per bulleted paragraph, in application order.
  std::vector<std::string> bullets(const std::string& id) const;
  // Footnote ids the batches created, in order.
  std::vector<std::string> footnotes(const std::string& id) const;
  // Bodies of the batchUpdate calls received (refused ones included).
  std::vector<boost::json::object> batches(const std::string& id) const;
  int gets(const std::string& id) const;

  // Checks a request list against the schema and the model without applying it; the first
  // error, or "" (for tests of the fake itself).
  std::string check(const std::string& id, const boost::json::array& requests) const;

 private:
  struct Document {
    boost::json::object json;
    std::map<std::string, std::u16string> segments;
    std::vector<Styled> styles;
    std::vector<std::string> bullets;
    std::vector<std::string> footnotes;
    std::vector<boost::json::object> batches;
    int gets = 0;
  };
  // Applies `requests` to `document` (a copy) and fills `replies`; the first error, or "".
  std::string apply(Document& document, const boost::json::array& requests,
                    boost::json::array& replies, int& counter) const;

  FakeGoogle& google_;
  boost::json::object schema_;  // immutable after construction
  mutable std::mutex mutex_;    // guards documents_ and counter_
  std::map<std::string, Document> documents_;
  int counter_ = 0;
};

}  // namespace kivo::testing
