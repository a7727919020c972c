/*
 * Plays the document endpoints of Google Docs on top of FakeGoogle: a GET returns stored JSON, and
 * a batchUpdate edits a model kept beside it. add_document lays each segment out as a UTF-16
 * string whose positions equal the API's indexes, with structure shown as single marker units.
 * apply checks each request against a schema file and edits those strings, and the POST handler
 * keeps the result only if the whole batch passes. Edits do not reach the stored JSON, so a GET
 * still returns what add_document was given; tests read the outcome through the accessors, which
 * render markers as tags. mutex_ guards the documents.
 */
#include "tests/support/fake_google/fake_docs.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kivo::testing {

namespace json = boost::json;

namespace {

// Markers come from Unicode's private use area, so ordinary text does not collide with them. Each
// is a single char16_t, because a table start, row, cell or break takes up one index.
constexpr char16_t SECTION = u'\uE000';
constexpr char16_t TABLE_START = u'\uE001';
constexpr char16_t ROW = u'\uE002';
constexpr char16_t CELL = u'\uE003';
constexpr char16_t TABLE_END = u'\uE004';
constexpr char16_t PAGE_BREAK = u'\uE005';
constexpr char16_t IMAGE = u'\uE006';
constexpr char16_t FOOTNOTE = u'\uE007';
// Stands for content that is not modelled. It is repeated for the length of that content, so that
// everything after it keeps its index.
constexpr char16_t OTHER = u'\uE008';

// Docs counts indexes in UTF-16 units, so a character beyond U+FFFF has to take two. U+1F600 minus
// 0x10000 is 0xF600; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      n = 2;
    }
    // The second condition keeps a sequence cut off at the end of the input from being read past
    // it.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Picks one to four bytes by the size of the code point. U+00E9 takes two: 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Turns markers into tags and the rest into UTF-8, so a table with one empty cell reads
// "<T><R><C>\n</T>". In the switch, continue moves on to the next unit, while the default case
// drops to the text handling below.
std::string render(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    switch (u) {
      case SECTION:
        out += "<S>";
        continue;
      case TABLE_START:
        out += "<T>";
        continue;
      case ROW:
        out += "<R>";
        continue;
      case CELL:
        out += "<C>";
        continue;
      case TABLE_END:
        out += "</T>";
        continue;
      case PAGE_BREAK:
        out += "<PB>";
        continue;
      case IMAGE:
        out += "<IMG>";
        continue;
      case FOOTNOTE:
        out += "<FN>";
        continue;
      case OTHER:
        out += "<X>";
        continue;
      default:
        break;
    }
    // Joins a surrogate pair again: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
    // extra ++i skips the second half. A first half at the very end of the view is encoded alone,
    // since there is nothing to join it with.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size()) {
      append_utf8(out,
                  0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::int64_t integer(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) return static_cast<std::int64_t>(v.get_double());
  return 0;
}

// An absent member reads as 0, which places an element without a startIndex at the beginning of
// its segment.
std::int64_t member_int(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? integer(*v) : 0;
}

void put(std::u16string& units, std::int64_t at, std::u16string_view piece) {
  if (at < 0) return;
  if (units.size() < static_cast<std::size_t>(at) + piece.size())
    units.resize(static_cast<std::size_t>(at) + piece.size(), u'?');
  units.replace(static_cast<std::size_t>(at), piece.size(), piece);
}

// Lays a body's (or cell's, or footnote's) content out at its own indexes.
void seed(std::u16string& units, const json::array& content) {
  // Indexes count from the start of the segment, even inside table cells, so nested content is
  // written into the same string.
  for (const auto& item_value : content) {
    const auto& item = item_value.as_object();
    const std::int64_t start = member_int(item, "startIndex");
    if (item.contains("sectionBreak")) {
      put(units, start, std::u16string(1, SECTION));
    } else if (const auto* paragraph = item.if_contains("paragraph")) {
      // A paragraph has no marker of its own; its closing newline is expected in the content of
      // its last text run.
      for (const auto& e : paragraph->at("elements").as_array()) {
        const auto& element = e.as_object();
        const std::int64_t at = member_int(element, "startIndex");
        if (const auto* run = element.if_contains("textRun")) {
          put(units, at, to_utf16(run->at("content").as_string()));
        } else if (element.contains("pageBreak")) {
          put(units, at, std::u16string(1, PAGE_BREAK));
        } else if (element.contains("inlineObjectElement")) {
          put(units, at, std::u16string(1, IMAGE));
        } else if (element.contains("footnoteReference")) {
          put(units, at, std::u16string(1, FOOTNOTE));
        } else {
          // At least one unit is written, even when endIndex is missing.
          put(units, at,
              std::u16string(static_cast<std::size_t>(
                                 std::max<std::int64_t>(member_int(element, "endIndex") - at, 1)),
                             OTHER));
        }
      }
    } else if (const auto* table = item.if_contains("table")) {
      // Table, row and cell each take one index ahead of the cell's content. A one-cell table
      // starting at 5 has its row at 6, its cell at 7, the cell's newline at 8 and the end marker
      // at 9, with endIndex 10.
      put(units, start, std::u16string(1, TABLE_START));
      for (const auto& row_value : table->at("tableRows").as_array()) {
        const auto& row = row_value.as_object();
        put(units, member_int(row, "startIndex"), std::u16string(1, ROW));
        for (const auto& cell_value : row.at("tableCells").as_array()) {
          const auto& cell = cell_value.as_object();
          put(units, member_int(cell, "startIndex"), std::u16string(1, CELL));
          // Cells hold the same kind of content as a body, so nested tables work through this
          // recursion.
          seed(units, cell.at("content").as_array());
        }
      }
      put(units, member_int(item, "endIndex") - 1, std::u16string(1, TABLE_END));
    } else {
      // Any other structural element is filled with OTHER over its whole range; a range that is
      // empty or reversed writes no markers.
      const std::int64_t end = member_int(item, "endIndex");
      put(units, start,
          std::u16string(static_cast<std::size_t>(std::max<std::int64_t>(end - start, 0)), OTHER));
    }
  }
}

// A refusal with its full message. apply returns that text as it is, whereas other exceptions get
// a general prefix.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Walks a JSON value and its schema entry side by side. An entry is a ref to a named type, a list,
// a map or a scalar type. The types are held by reference and must outlive the checker.
class SchemaCheck {
 public:
  explicit SchemaCheck(const json::object& types) : types_(types) {}

  // Throws Failure at the first mismatch. The path grows with the descent, giving for example
  // "requests[0].insertText.location.index".
  void check(const json::value& value, const json::object& entry, const std::string& path) const {
    // Null passes for every kind of entry, as if the member had not been set.
    if (value.is_null()) return;
    if (const auto* ref = entry.if_contains("ref")) {
      const auto& type = types_.at(ref->as_string()).as_object();
      if (!value.is_object()) throw Failure("Invalid value at '" + path + "': not an object");
      const auto& fields = type.at("fields").as_object();
      for (const auto& member : value.get_object()) {
        const auto* field = fields.if_contains(member.key());
        // Only names that are present are checked. A missing member goes unnoticed here and
        // surfaces in apply when at() throws.
        if (field == nullptr) {
          throw Failure("Invalid JSON payload received. Unknown name \"" +
                        std::string(member.key()) + "\" at '" + path + "'");
        }
        check(member.value(), field->as_object(), path + "." + std::string(member.key()));
      }
      return;
    }
    if (const auto* item = entry.if_contains("list")) {
      if (!value.is_array()) throw Failure("Invalid value at '" + path + "': not a list");
      std::size_t i = 0;
      for (const auto& v : value.get_array())
        check(v, item->as_object(), path + "[" + std::to_string(i++) + "]");
      return;
    }
    // The keys of a map are free; only its values are checked.
    if (const auto* item = entry.if_contains("map")) {
      if (!value.is_object()) throw Failure("Invalid value at '" + path + "': not a map");
      for (const auto& member : value.get_object())
        check(member.value(), item->as_object(), path + "." + std::string(member.key()));
      return;
    }
    const auto& type = entry.at("type").as_string();
    // Stays true for a type name not listed below, so such values pass.
    bool ok = true;
    if (type == "string")
      ok = value.is_string();
    else if (type == "boolean")
      ok = value.is_bool();
    else if (type == "integer")
      ok = value.is_int64() || value.is_uint64() || value.is_string();
    else if (type == "number")
      ok = value.is_number();
    if (!ok) throw Failure("Invalid value at '" + path + "' (" + std::string(type) + ")");
    // Runs after the type check, so a value of the wrong type is reported as that and not as an
    // unknown enum value.
    if (const auto* values = entry.if_contains("enum")) {
      bool found = false;
      for (const auto& v : values->as_array()) found = found || v == value;
      if (!found) {
        throw Failure("Invalid value at '" + path + "', \"" + std::string(value.as_string()) +
                      "\"");
      }
    }
  }

  const json::object& fields_of(std::string_view type) const {
    return types_.at(type).as_object().at("fields").as_object();
  }
  // The presence of the key decides, whatever its value.
  bool fields_required(std::string_view type) const {
    return types_.at(type).as_object().contains("fields_required");
  }

 private:
  const json::object& types_;
};

// A place without a segmentId means the document body, which add_document stores under the same
// key.
std::string segment_of(const json::object& place) {
  const auto* segment = place.if_contains("segmentId");
  return segment && segment->is_string() ? std::string(segment->get_string()) : "";
}

// A paragraph begins at the start of the segment, after a newline or after a structural marker.
// PAGE_BREAK, IMAGE and FOOTNOTE are not in the list because they sit inside a paragraph.
bool is_paragraph_start(const std::u16string& units, std::size_t p) {
  if (p == 0) return true;
  const char16_t before = units[p - 1];
  return before == u'\n' || before == CELL || before == TABLE_START || before == ROW ||
         before == SECTION || before == TABLE_END;
}

}  // namespace

// Reads the schema once, and throws if the file does not parse. Both routes capture this, so no
// document request may reach google_ after this object is gone.
FakeDocs::FakeDocs(FakeGoogle& google) : google_(google) {
  std::ifstream file(KIVO_DOCS_SCHEMA_FILE);
  std::stringstream text;
  text << file.rdbuf();
  schema_ = json::parse(text.str()).as_object().at("types").as_object();

  google_.route("GET", "/v1/documents/{id}", [this](web::Request& request) {
    if (auto denied = google_.check_bearer(request)) return *denied;
    std::lock_guard lock(mutex_);
    const auto it = documents_.find(request.path_params.at("id"));
    if (it == documents_.end()) {
      return google_error(404, "Requested entity was not found.", "notFound", "NOT_FOUND");
    }
    // Only successful reads count; refused tokens and unknown ids return earlier.
    ++it->second.gets;
    return web::json_response(200, it->second.json);
  });
  google_.route("POST", "/v1/documents/{target:path}", [this](web::Request& request) {
    if (auto denied = google_.check_bearer(request)) return *denied;
    const std::string target = request.path_params.at("target");
    // The id and the verb arrive as one path parameter, so they are separated here:
    // "doc1:batchUpdate" gives "doc1".
    const std::string suffix = ":batchUpdate";
    if (!target.ends_with(suffix)) return google_error(404, "Not found", "notFound", "NOT_FOUND");
    const std::string id = target.substr(0, target.size() - suffix.size());
    boost::system::error_code ec;
    const json::value body = json::parse(request.body, ec);
    if (ec || !body.is_object() || !body.as_object().contains("requests") ||
        !body.at("requests").is_array()) {
      return google_error(400, "Invalid JSON payload received.", "badRequest", "INVALID_ARGUMENT");
    }
    std::lock_guard lock(mutex_);
    const auto it = documents_.find(id);
    if (it == documents_.end()) {
      return google_error(404, "Requested entity was not found.", "notFound", "NOT_FOUND");
    }
    // Stored before the batch is applied, so batches() also lists those that were refused.
    it->second.batches.push_back(body.as_object());
    // apply edits this copy. A batch that fails halfway is dropped with it, and the document keeps
    // its state from before the batch.
    Document trial = it->second;
    json::array replies;
    // The counter is passed by reference and is not rolled back, so a refused batch can leave a
    // gap in the footnote numbers, but no id is given out twice.
    const std::string error = apply(trial, body.at("requests").as_array(), replies, counter_);
    if (!error.empty()) return google_error(400, error, "badRequest", "INVALID_ARGUMENT");
    it->second = std::move(trial);
    return web::json_response(200,
                              json::object{{"documentId", id}, {"replies", std::move(replies)}});
  });
}

// Lays out the segments before taking the lock, which then covers only the store. An existing
// document with this id is replaced together with its recorded batches, styles and read count.
void FakeDocs::add_document(const std::string& id, json::object document) {
  Document entry;
  // Without body content no body segment is created, and edits to it then fail as "not found".
  if (const auto* body = document.if_contains("body");
      body && body->as_object().contains("content"))
    seed(entry.segments[""], body->at("content").as_array());
  if (const auto* footnotes = document.if_contains("footnotes")) {
    for (const auto& [footnote_id, footnote] : footnotes->as_object())
      seed(entry.segments[std::string(footnote_id)], footnote.at("content").as_array());
  }
  // Moved only after seeding, which reads from the same object.
  entry.json = std::move(document);
  std::lock_guard lock(mutex_);
  documents_[id] = std::move(entry);
}

// Applies the requests in order, each seeing the indexes as the earlier ones left them. Returns an
// empty string on success and the error text otherwise. After an error the document, replies and
// counter may be half changed, so callers pass a copy of the document.
std::string FakeDocs::apply(Document& document, const json::array& requests, json::array& replies,
                            int& counter) const {
  const SchemaCheck schema(schema_);
  const auto& kinds = schema.fields_of("Request");
  try {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const std::string path = "requests[" + std::to_string(i) + "]";
      // A request is an object with exactly one member, whose name is the kind of edit.
      if (!requests[i].is_object() || requests[i].as_object().size() != 1) {
        throw Failure("Invalid value at '" + path + "': one request kind expected");
      }
      const auto& [kind_key, body_value] = *requests[i].as_object().begin();
      const std::string kind(kind_key);
      const auto* kind_entry = kinds.if_contains(kind);
      if (kind_entry == nullptr) throw Failure("Unknown name \"" + kind + "\" at '" + path + "'");
      // Runs before the body is used, so a misspelt or mistyped member is reported with its path.
      schema.check(body_value, kind_entry->as_object(), path + "." + kind);
      const auto& body = body_value.as_object();
      const std::string type_name(kind_entry->as_object().at("ref").as_string());
      // Kinds marked in the schema need a field mask that is not empty.
      if (schema.fields_required(type_name)) {
        const auto* fields = body.if_contains("fields");
        if (fields == nullptr || !fields->is_string() || fields->as_string().empty()) {
          throw Failure("Invalid requests[" + std::to_string(i) + "]." + kind +
                        ": At least one field must be specified.");
        }
      }
      // Returns a reference into the document, so edits through it take effect at once.
      const auto segment_units = [&](const std::string& segment) -> std::u16string& {
        const auto it = document.segments.find(segment);
        if (it == document.segments.end()) throw Failure("Segment " + segment + " not found");
        return it->second;
      };
      // Resolves where an insertion goes. The index must be at least 1 and below the segment's
      // length: a section marker followed by "Hi\n" has 4 units, so 1 to 3 are accepted, 3 being
      // just before the newline, and 4 is refused.
      const auto insertion_point = [&](const char* member) {
        const auto& place = body.at(member).as_object();
        const std::string segment = segment_of(place);
        std::u16string& units = segment_units(segment);
        const std::int64_t index = member_int(place, "index");
        if (index < 1 || index > static_cast<std::int64_t>(units.size()) - 1) {
          throw Failure("Invalid requests[" + std::to_string(i) + "]." + kind + ": Index " +
                        std::to_string(index) +
                        " must be less than the end index of the referenced segment, " +
                        std::to_string(units.size()) + ".");
        }
        // make_tuple unwraps std::ref into a plain reference, so the `units` bound by callers is
        // the document's own string and not a copy.
        return std::make_tuple(segment, std::ref(units), static_cast<std::size_t>(index));
      };
      json::object reply;
      if (kind == "insertText") {
        auto [segment, units, index] = insertion_point("location");
        units.insert(index, to_utf16(body.at("text").as_string()));
      } else if (kind == "insertPageBreak" || kind == "insertInlineImage" ||
                 kind == "createFootnote") {
        auto [segment, units, index] = insertion_point("location");
        if (!segment.empty()) throw Failure(kind + " is only allowed in the document body");
        if (kind == "insertPageBreak") {
          units.insert(index, 1, PAGE_BREAK);
        } else if (kind == "insertInlineImage") {
          if (body.at("uri").as_string().empty()) throw Failure("insertInlineImage needs a uri");
          units.insert(index, 1, IMAGE);
        } else {
          units.insert(index, 1, FOOTNOTE);
          const std::string id = "fn." + std::to_string(++counter);
          // A new footnote is a segment of its own, holding a space and a newline. Its id goes
          // back in the reply, so a later request can write into it.
          document.segments[id] = u" \n";
          document.footnotes.push_back(id);
          reply["createFootnote"] = {{"footnoteId", id}};
        }
      } else if (kind == "insertTable") {
        auto [segment, units, index] = insertion_point("location");
        const std::int64_t rows = member_int(body, "rows");
        const std::int64_t columns = member_int(body, "columns");
        if (rows < 1 || columns < 1) throw Failure("insertTable needs rows and columns");
        // The leading newline ends the paragraph in front, so the table starts at index + 1. One
        // row of two columns inserts 8 units: newline, table, row, cell, newline, cell, newline,
        // end. The first cell's text therefore goes in at index + 4.
        std::u16string table = u"\n";
        table += TABLE_START;
        for (std::int64_t r = 0; r < rows; ++r) {
          table += ROW;
          for (std::int64_t c = 0; c < columns; ++c) {
            table += CELL;
            table += u'\n';
          }
        }
        table += TABLE_END;
        units.insert(index, table);
      } else if (kind == "createParagraphBullets" || kind == "updateTextStyle" ||
                 kind == "updateParagraphStyle") {
        const auto& range = body.at("range").as_object();
        const std::string segment = segment_of(range);
        std::u16string& units = segment_units(segment);
        std::int64_t start = member_int(range, "startIndex");
        std::int64_t end = member_int(range, "endIndex");
        // The end is exclusive and may equal the length of the segment; an empty range is
        // accepted.
        if (start < 0 || end < start || end > static_cast<std::int64_t>(units.size())) {
          throw Failure("Invalid requests[" + std::to_string(i) + "]." + kind + ": range " +
                        std::to_string(start) + "-" + std::to_string(end) + " out of bounds");
        }
        if (kind == "createParagraphBullets") {
          const std::string preset(body.at("bulletPreset").as_string());
          for (auto p = static_cast<std::size_t>(start); p < static_cast<std::size_t>(end);) {
            if (!is_paragraph_start(units, p)) {
              ++p;
              continue;
            }
            // Leading tabs set the nesting level and are removed, so end shrinks by the same
            // number. With a section marker, "\t\tItem\n" and the range 1-8, two tabs go, end
            // becomes 6, the bullet is recorded as the preset followed by " 2:Item", and p moves
            // to 6, which ends the loop.
            std::size_t tabs = 0;
            while (p + tabs < static_cast<std::size_t>(end) && units[p + tabs] == u'\t') ++tabs;
            units.erase(p, tabs);
            end -= static_cast<std::int64_t>(tabs);
            std::size_t stop = units.find(u'\n', p);
            // A last paragraph without a newline runs to the end of the segment.
            if (stop == std::u16string::npos) stop = units.size();
            document.bullets.push_back(preset + " " + std::to_string(tabs) + ":" +
                                       render(std::u16string_view(units).substr(p, stop - p)));
            p = stop + 1;
          }
        } else {
          const std::string style_key = kind == "updateTextStyle" ? "textStyle" : "paragraphStyle";
          const std::string style_type = kind == "updateTextStyle" ? "TextStyle" : "ParagraphStyle";
          const std::string fields(body.at("fields").as_string());
          const auto& known = schema.fields_of(style_type);
          // Checks each comma-separated name against the style type, while "*" skips the check.
          // Because the loop also runs when from equals the size, "bold," leads to an empty last
          // name, which is refused.
          for (std::size_t from = 0; fields != "*" && from <= fields.size();) {
            std::size_t comma = fields.find(',', from);
            if (comma == std::string::npos) comma = fields.size();
            const std::string name = fields.substr(from, comma - from);
            if (!known.contains(name)) {
              throw Failure("Invalid field mask of requests[" + std::to_string(i) + "]: \"" + name +
                            "\"");
            }
            from = comma + 1;
          }
          // Styles are recorded and not applied to the units. The text is rendered now because
          // later edits would shift the range.
          document.styles.push_back(
              {kind, segment,
               render(std::u16string_view(units).substr(static_cast<std::size_t>(start),
                                                        static_cast<std::size_t>(end - start))),
               fields, body.at(style_key).as_object()});
        }
      } else if (kind == "updateTableColumnProperties") {
        const auto& place = body.at("tableStartLocation").as_object();
        std::u16string& units = segment_units(segment_of(place));
        const std::int64_t index = member_int(place, "index");
        // The bounds are tested before the unit is read. The index must point at the table's own
        // marker; nothing is recorded for this kind.
        if (index < 0 || index >= static_cast<std::int64_t>(units.size()) ||
            units[static_cast<std::size_t>(index)] != TABLE_START) {
          throw Failure("Invalid requests[" + std::to_string(i) +
                        "].updateTableColumnProperties: no table starts at " +
                        std::to_string(index));
        }
      } else {
        // A kind the schema knows but this code does not handle fails the batch, so a test cannot
        // pass on an edit that was ignored.
        throw Failure("The fake does not apply " + kind);
      }
      // Pushed for every request, empty unless a footnote was created, so replies match requests
      // by position.
      replies.push_back(std::move(reply));
    }
  } catch (const Failure& failure) {
    // Failure derives from std::exception, so its handler has to come first to keep its message
    // without the prefix.
    return failure.what();
  } catch (const std::exception& failure) {
    // Catches what at() and the as_ accessors throw for members that are missing or of the wrong
    // kind.
    return std::string("Invalid request: ") + failure.what();
  }
  return "";
}

// A dry run: the document and the counter are both copies, so neither the edits nor the footnote
// numbers last, and the batch is not recorded. An unknown id throws and is not reported as an
// error text.
std::string FakeDocs::check(const std::string& id, const json::array& requests) const {
  std::lock_guard lock(mutex_);
  Document trial = documents_.at(id);
  json::array replies;
  int counter = counter_;
  return apply(trial, requests, replies, counter);
}

// Throws for an unknown document or segment. Footnote text is read by passing the id from
// footnotes().
std::string FakeDocs::text(const std::string& id, const std::string& segment) const {
  std::lock_guard lock(mutex_);
  return render(documents_.at(id).segments.at(segment));
}

// Returns a copy made under the lock, so a caller can go through it while further batches arrive.
std::vector<FakeDocs::Styled> FakeDocs::styles(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return documents_.at(id).styles;
}

std::vector<std::string> FakeDocs::bullets(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return documents_.at(id).bullets;
}

std::vector<std::string> FakeDocs::footnotes(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return documents_.at(id).footnotes;
}

std::vector<json::object> FakeDocs::batches(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return documents_.at(id).batches;
}

int FakeDocs::gets(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return documents_.at(id).gets;
}

}  // namespace kivo::testing
