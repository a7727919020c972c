/*
 * Turns GitHub's project items and project lists into typed records, and writes items out as JSON
 * and reads them back. An item comes in either through from_github, which walks nested members
 * such as fieldValues.nodes, or through from_json and from_dict, which take the flat layout that
 * model_dump and append_json produce. Both ways use the small converters in item_fields, which
 * throw GithubPayloadError for a value of the wrong kind. Project lists go another way: each entry
 * is flattened, validated against Project's description, and then the requested page is cut from
 * the whole list in memory. The item's keys are spelled out separately in the readers, the dump
 * and the text writer, so a change to one must be made in all of them.
 */
#include "kivo_server_plugins/github/entities/project.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include <spdlog/logger.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "platform/datetime/record.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;

std::shared_ptr<spdlog::logger> project_logger() {
  return kivo::log::named("kivo_server_plugins.github.entities.project");
}

// Validation of data GitHub (or our own cache) gave: a refusal is a server-side fault.
template <class T>
T validated(const json::value& input) {
  try {
    return rec::validate<T>(input);
  } catch (const rec::ValidationError& e) {
    // Rethrown as GithubPayloadError so that the answer is a 502; the validator's own message is
    // kept after the prefix.
    throw GithubPayloadError(std::string("GitHub data failed validation: ") + e.what());
  }
}

// Changes only null, in place. A value of another wrong kind is left as it is, so turning null
// into [] does not hide it.
void null_is_empty_list(json::value& v) {
  if (v.is_null()) v = json::array();
}

// The member, or `fallback` when absent; no copy either way.
const json::value& member_or(const json::object& data, std::string_view key,
                             const json::value& fallback) {
  // A member that is present but null is returned as null, not as the fallback: {"title": null}
  // with "" as fallback still gives null, which text() then refuses. The result refers into data
  // or to the fallback, so a fallback must outlive the use of it; the static values below serve
  // for that.
  const json::value* v = data.if_contains(key);
  return v ? *v : fallback;
}

// Static because callers keep the reference after the call returns, for instance as the result of
// member_or or nested_name.
const json::value& null_value() {
  static const json::value null;
  return null;
}

const json::value& empty_text() {
  static const json::value empty = json::string();
  return empty;
}

const json::value& false_value() {
  static const json::value no = false;
  return no;
}

// Lets lookups be chained without a check at each step: an absent, null or non-object value acts
// as an object with no members, so the next if_contains simply finds nothing.
const json::object& object_or_empty(const json::value* v) {
  static const json::object empty;
  return v && v->is_object() ? v->get_object() : empty;
}

const json::value& empty_object() {
  static const json::value empty = json::object();
  return empty;
}

// `key` of each node of data[connection].nodes (every node is looked at before any is used).
std::vector<const json::value*> node_members(const json::object& data, std::string_view connection,
                                             std::string_view key) {
  // The pointers refer into data and are valid only as long as it is unchanged. A missing
  // connection or null nodes gives an empty list, but a nodes value that is no array, a node that
  // is no object, or a node without the key throws.
  std::vector<const json::value*> out;
  const json::value* nodes = object_or_empty(data.if_contains(connection)).if_contains("nodes");
  if (!nodes || nodes->is_null()) return out;
  out.reserve(nodes->as_array().size());
  for (const json::value& node : nodes->as_array()) out.push_back(&node.as_object().at(key));
  return out;
}

const json::value& nested_name(const json::object& data, std::string_view key,
                               std::string_view member) {
  // v may be a null pointer here, so the is_empty test has to stay ahead of the dereference beside
  // it.
  const json::value* v = data.if_contains(key);
  if (is_empty(v) || !v->is_object()) return null_value();
  return member_or(v->get_object(), member, null_value());
}

// Used for log messages: null becomes None, a string is shown without quotes, and other values
// appear as their JSON text.
std::string text_form(const json::value& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

// A stored number value as a float: a number as it is, a decimal text read whole.
std::optional<double> to_float(const json::value& v) {
  if (v.is_number()) return v.to_number<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string text(v.get_string());
  char* end = nullptr;
  // strtod stops at the first character it cannot use, so comparing end with the end of the text
  // refuses partial numbers: "3.5" gives 3.5, while "3.5x" stops before the x and gives nothing.
  // The empty text needs its own test, since there end equals both the start and the end.
  const double out = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return out;
}

// A negative bound counts from the end, and the result is then held within 0 to size. With size 5,
// -2 becomes 3, -9 becomes -4 and then 0, and 12 becomes 5.
std::int64_t slice_bound(std::int64_t bound, std::int64_t size) {
  if (bound < 0) bound += size;
  return std::clamp<std::int64_t>(bound, 0, size);
}

}  // namespace

// The keys and their order match what dump_content and append_content write. A new field belongs
// in those two as well, and in content_from_github and from_dict, because none of them consult
// this description.
void Content::describe(rec::Binder<Content>& b) {
  b.name("Content").description("Content of a project item.");
  b.field("title", &Content::title).required().description("Title of the project item");
  b.field("body", &Content::body).description("Body of the project item");
  b.field("number", &Content::number).description("Number of the project item");
  b.field("state", &Content::state).description("State of the project item");
  b.field("url", &Content::url).description("URL of the project item");
  b.field("labels", &Content::labels)
      .default_factory([] { return json::array(); })
      .before(null_is_empty_list)
      .description("Labels of the project item");
  b.field("assignees", &Content::assignees)
      .default_factory([] { return json::array(); })
      .before(null_is_empty_list)
      .description("Assignees of the project item");
  b.field("milestone", &Content::milestone).description("Milestone of the project item");
  b.field("repository", &Content::repository).description("Repository of the project item");
}

// The item records are built and written directly rather than through generic validation: they
// are read for every cached item of a project, and the checks below are the same ones.
namespace {
namespace item_fields {

// Being noreturn lets the converters below end with a call to it and no return statement. For a
// numeric title the message ends in "content.title should be a valid string".
[[noreturn]] void refuse(std::string_view field, std::string_view expected) {
  throw GithubPayloadError("GitHub data failed validation: " + std::string(field) + " should be " +
                           std::string(expected));
}

// Nothing is converted: a number or a null is refused, so callers that allow null must use
// optional_text.
std::string text(const json::value& v, std::string_view field) {
  if (!v.is_string()) refuse(field, "a valid string");
  return std::string(v.get_string());
}

std::optional<std::string> optional_text(const json::value& v, std::string_view field) {
  if (v.is_null()) return std::nullopt;
  return text(v, field);
}

std::optional<std::int64_t> optional_integer(const json::value& v, std::string_view field) {
  if (v.is_null()) return std::nullopt;
  if (v.is_int64()) return v.get_int64();
  // A double is taken when it has no fraction: 7.0 gives 7, while 7.5 is refused. NaN fails the
  // comparison because it is not equal to itself. The limit of 9.2e18 lies just below 2^63, about
  // 9.223e18, beyond which the cast would be undefined.
  if (v.is_double() && std::trunc(v.get_double()) == v.get_double() &&
      std::fabs(v.get_double()) < 9.2e18)
    return static_cast<std::int64_t>(v.get_double());
  // Reached also by unsigned values, a kind the JSON parser yields only for numbers above the
  // int64 range.
  refuse(field, "a valid integer");
}

std::optional<double> optional_number(const json::value& v, std::string_view field) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number()) return v.to_number<double>();
  refuse(field, "a valid number");
}

// Null counts as an empty list, which is how an absent labels or assignees member arrives from
// from_dict. A single entry that is no string refuses the whole list.
std::vector<std::string> texts(const json::value& v, std::string_view field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) refuse(field, "a valid list");
  out.reserve(v.get_array().size());
  for (const json::value& entry : v.get_array()) out.push_back(text(entry, field));
  return out;
}

// Takes the pointers collected by node_members, which are never null because they are addresses of
// members that were found.
std::vector<std::string> texts(const std::vector<const json::value*>& values,
                               std::string_view field) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const json::value* entry : values) out.push_back(text(*entry, field));
  return out;
}

json::value optional_json(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

// Unset values are written as null rather than left out, so the object always has the same nine
// keys, in the order append_content writes them.
json::object dump_content(const Content& c) {
  json::object out;
  out.reserve(9);
  out.emplace("title", c.title);
  out.emplace("body", optional_json(c.body));
  out.emplace("number", c.number ? json::value(*c.number) : json::value(nullptr));
  out.emplace("state", optional_json(c.state));
  out.emplace("url", optional_json(c.url));
  out.emplace("labels", json::array(c.labels.begin(), c.labels.end()));
  out.emplace("assignees", json::array(c.assignees.begin(), c.assignees.end()));
  out.emplace("milestone", optional_json(c.milestone));
  out.emplace("repository", optional_json(c.repository));
  return out;
}

// Produces the object that from_dict later reads by its field_type. The functions that build the
// values below do not set field_type, so the text written is the one each value type carries by
// default.
json::object dump_value(const GQLProjectItemTypedFieldValue& value) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        json::object out;
        out.reserve(4);
        out.emplace("name", v.name);
        // The value member has a different type in each alternative, so the choice must be made at
        // compile time; with a plain if, the branches for the other types would not compile.
        if constexpr (std::is_same_v<V, GQLProjectItemFieldDateValue>)
          out.emplace("value", v.value ? json::value(v.value->to_iso()) : json::value(nullptr));
        else if constexpr (std::is_same_v<V, GQLProjectItemFieldNumberValue>)
          out.emplace("value", v.value ? json::value(*v.value) : json::value(nullptr));
        else
          out.emplace("value", optional_json(v.value));
        out.emplace("field_type", v.field_type);
        if constexpr (std::is_same_v<V, GQLProjectItemFieldSingleSelectValue>)
          out.emplace("option_id", v.option_id);
        return out;
      },
      value);
}

// The cache's JSON layout (kivo::common::write_ascii_json): ", " and ": " separators, pure
// ASCII; a text that needs an escape and every float are written by that writer itself.
void append_text(std::string& out, std::string_view s) {
  // Bytes of 0x80 and above fail this test whether char is signed or not: as negative numbers they
  // are below 0x20, as positive ones above 0x7E. Non-ASCII text therefore takes the slower path.
  const bool plain = std::all_of(
      s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
  if (!plain) {
    // The writer adds the quotes itself, so this path must return before the ones below are
    // appended.
    out += kivo::common::write_ascii_json(json::string(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// A literal of the text (a key with its quotes, colon and separators).
template <std::size_t N>
void raw(std::string& out, const char (&literal)[N]) {
  // N counts the terminating zero of the literal, so "null" has N = 5 and four characters are
  // appended.
  out.append(literal, N - 1);
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_text(out, *s);
  } else {
    raw(out, "null");
  }
}

void append_integer(std::string& out, std::int64_t n) {
  // The longest int64, -9223372036854775808, takes 20 characters, so the buffer is always large
  // enough and the error code of to_chars need not be looked at.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void append_texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) raw(out, ", ");
    append_text(out, list[i]);
  }
  out += ']';
}

// Writes the members without the surrounding braces, which append_json supplies. The key order has
// to stay that of dump_content for the text and the dumped object to agree.
void append_content(std::string& out, const Content& c) {
  raw(out, "\"title\": ");
  append_text(out, c.title);
  raw(out, ", \"body\": ");
  append_optional(out, c.body);
  raw(out, ", \"number\": ");
  if (c.number) {
    append_integer(out, *c.number);
  } else {
    raw(out, "null");
  }
  raw(out, ", \"state\": ");
  append_optional(out, c.state);
  raw(out, ", \"url\": ");
  append_optional(out, c.url);
  raw(out, ", \"labels\": ");
  append_texts(out, c.labels);
  raw(out, ", \"assignees\": ");
  append_texts(out, c.assignees);
  raw(out, ", \"milestone\": ");
  append_optional(out, c.milestone);
  raw(out, ", \"repository\": ");
  append_optional(out, c.repository);
}

// The text counterpart of dump_value, with the same keys in the same order; here too the caller
// writes the braces.
void append_value(std::string& out, const GQLProjectItemTypedFieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        raw(out, "\"name\": ");
        append_text(out, v.name);
        raw(out, ", \"value\": ");
        if constexpr (std::is_same_v<V, GQLProjectItemFieldDateValue>) {
          if (v.value) {
            append_text(out, v.value->to_iso());
          } else {
            raw(out, "null");
          }
        } else if constexpr (std::is_same_v<V, GQLProjectItemFieldNumberValue>) {
          out += v.value ? kivo::common::write_ascii_json(*v.value) : std::string("null");
        } else {
          append_optional(out, v.value);
        }
        raw(out, ", \"field_type\": ");
        append_text(out, v.field_type);
        if constexpr (std::is_same_v<V, GQLProjectItemFieldSingleSelectValue>) {
          raw(out, ", \"option_id\": ");
          append_text(out, v.option_id);
        }
      },
      value);
}

// option_id is a pointer so that an absent member can be told from a null one. Both are refused,
// with different messages, whereas a null value is accepted and leaves the option's name unset.
GQLProjectItemFieldSingleSelectValue single_select(std::string name, const json::value& value,
                                                   const json::value* option_id) {
  GQLProjectItemFieldSingleSelectValue out;
  out.name = std::move(name);
  out.value = optional_text(value, "field_values.single_select.value");
  if (!option_id) refuse("field_values.single_select.option_id", "present");
  out.option_id = text(*option_id, "field_values.single_select.option_id");
  return out;
}

GQLProjectItemFieldTextValue text_value(std::string name, const json::value& value) {
  GQLProjectItemFieldTextValue out;
  out.name = std::move(name);
  out.value = optional_text(value, "field_values.text.value");
  return out;
}

// A text that is_empty reports as empty leaves the date unset and never reaches parse_date.
GQLProjectItemFieldDateValue date_of(std::string name, const json::value* text) {
  GQLProjectItemFieldDateValue out;
  out.name = std::move(name);
  if (!is_empty(text)) out.value = parse_date(text);
  return out;
}

// Takes a number already converted, because the two readers treat a bad one differently:
// item_from_github refuses it through optional_number, while from_dict logs it and drops the
// entry.
GQLProjectItemFieldNumberValue number_value(std::string name, std::optional<double> value) {
  GQLProjectItemFieldNumberValue out;
  out.name = std::move(name);
  out.value = value;
  return out;
}

}  // namespace item_fields
}  // namespace

namespace {

Content content_from_github(const json::value& data) {
  using namespace item_fields;
  Content out;
  if (is_empty(&data)) return out;
  const json::object& content = data.as_object();
  const json::value* issue_state = content.if_contains("issueState");
  out.title = text(member_or(content, "title", empty_text()), "content.title");
  // An absent body becomes "", but a body sent as null stays unset, since the fallback applies
  // only to a missing member.
  out.body = optional_text(member_or(content, "body", empty_text()), "content.body");
  out.number = optional_integer(member_or(content, "number", null_value()), "content.number");
  // issueState wins when it is not empty; otherwise prState is used, and with neither present the
  // state is unset. For example, {"prState": "MERGED"} gives MERGED.
  out.state = optional_text(
      !is_empty(issue_state) ? *issue_state : member_or(content, "prState", null_value()),
      "content.state");
  out.url = optional_text(member_or(content, "url", null_value()), "content.url");
  out.labels = texts(node_members(content, "labels", "name"), "content.labels");
  out.assignees = texts(node_members(content, "assignees", "login"), "content.assignees");
  out.milestone = optional_text(nested_name(content, "milestone", "title"), "content.milestone");
  out.repository = optional_text(nested_name(content, "repository", "name"), "content.repository");
  return out;
}

}  // namespace

// The reading can throw Boost.JSON's own errors, from as_object, as_array and at, besides
// GithubPayloadError. Unlike from_dict, it therefore runs inside answer::read.
Content Content::from_github(const json::value& data) {
  return answer::read("a project item's content", [&] { return content_from_github(data); });
}

// Reads the flat layout, where state is a single member and labels and assignees are plain lists
// of texts. Anything that is no object, null included, is read as {} and gives an empty title and
// body with the rest unset or empty.
Content Content::from_dict(const json::value& data) {
  using namespace item_fields;
  const json::object& content = object_or_empty(&data);
  Content out;
  out.title = text(member_or(content, "title", empty_text()), "content.title");
  out.body = optional_text(member_or(content, "body", empty_text()), "content.body");
  out.number = optional_integer(member_or(content, "number", null_value()), "content.number");
  out.state = optional_text(member_or(content, "state", null_value()), "content.state");
  out.url = optional_text(member_or(content, "url", null_value()), "content.url");
  out.labels = texts(member_or(content, "labels", null_value()), "content.labels");
  out.assignees = texts(member_or(content, "assignees", null_value()), "content.assignees");
  out.milestone = optional_text(member_or(content, "milestone", null_value()), "content.milestone");
  out.repository =
      optional_text(member_or(content, "repository", null_value()), "content.repository");
  return out;
}

// These keys are the ones model_dump and append_json write. The field_type discriminator is also
// the member by which from_dict chooses the kind of a field value.
void ProjectItem::describe(rec::Binder<ProjectItem>& b) {
  b.name("ProjectItem").description("Project item.");
  b.field("id", &ProjectItem::id).required().description("ID of the project item");
  b.field("type", &ProjectItem::type).required().description("Type of the project item");
  b.field("title", &ProjectItem::title).required().description("Title of the project item");
  b.field("status", &ProjectItem::status).required().description("Status of the project item");
  b.field("content", &ProjectItem::content).required().description("Content of the project item");
  b.field("field_values", &ProjectItem::field_values)
      .required()
      .discriminator("field_type")
      .description("Custom Fields of the project item");
  b.field("created_at", &ProjectItem::created_at)
      .required()
      .description("Created at of the project item");
  b.field("updated_at", &ProjectItem::updated_at)
      .required()
      .description("Updated at of the project item");
}

namespace {

// Title and status are not read from members of the item: they come from the field values named
// "Title" and "Status", and keep their defaults when no such field is found. Those two fields are
// still stored in field_values like the others.
ProjectItem item_from_github(const json::object& data) {
  using namespace item_fields;
  ProjectItem out;
  const json::value* nodes = object_or_empty(data.if_contains("fieldValues")).if_contains("nodes");
  if (!is_empty(nodes)) {
    out.field_values.reserve(nodes->as_array().size());
    for (const json::value& node_value : nodes->as_array()) {
      if (is_empty(&node_value)) continue;
      const json::object& node = node_value.as_object();
      const json::value* name = object_or_empty(node.if_contains("field")).if_contains("name");
      if (is_empty(name)) continue;
      std::string field_name = text(*name, "field_values.name");
      const json::value* t = node.if_contains("text");
      const json::value* option_name = node.if_contains("name");
      // Must run before the branches below, which move field_name away. A node with field name
      // "Status", name "Done" and optionId "a1" sets status to Done here and then also adds a
      // single-select value with option_id a1.
      if (field_name == "Title" && t) {
        out.title = text(*t, "title");
      } else if (field_name == "Status" && option_name) {
        out.status = text(*option_name, "status");
      }
      // The kind is decided by which member is present, not by its value, so a null text still
      // gives a text value. optionId is tried first, then text, date and number; a node with none
      // of them adds nothing.
      if (const json::value* option = node.if_contains("optionId")) {
        out.field_values.emplace_back(single_select(
            std::move(field_name), option_name ? *option_name : null_value(), option));
      } else if (t) {
        out.field_values.emplace_back(text_value(std::move(field_name), *t));
      } else if (const json::value* date = node.if_contains("date")) {
        out.field_values.emplace_back(date_of(std::move(field_name), date));
      } else if (const json::value* number = node.if_contains("number")) {
        out.field_values.emplace_back(number_value(
            std::move(field_name), optional_number(*number, "field_values.number.value")));
      }
    }
  }
  const json::value* content = data.if_contains("content");
  out.id = text(member_or(data, "id", empty_text()), "id");
  out.type = text(member_or(data, "type", empty_text()), "type");
  out.content = Content::from_github(content ? *content : empty_object());
  out.created_at = text(member_or(data, "createdAt", empty_text()), "created_at");
  out.updated_at = text(member_or(data, "updatedAt", empty_text()), "updated_at");
  return out;
}

}  // namespace

// Content::from_github is called within this reading, so a failure in the content passes through
// its answer::read before it reaches this one.
ProjectItem ProjectItem::from_github(const json::object& data) {
  return answer::read("a project item", [&] { return item_from_github(data); });
}

// Reads what model_dump and append_json write. Empty entries, entries without a name, unknown
// field types and unreadable numbers are skipped, whereas a value of the wrong kind elsewhere
// throws and fails the whole item.
ProjectItem ProjectItem::from_dict(const json::object& data) {
  using namespace item_fields;
  ProjectItem out;
  const json::value* stored = data.if_contains("field_values");
  if (stored && !stored->is_null()) {
    out.field_values.reserve(stored->as_array().size());
    for (const json::value& entry_value : stored->as_array()) {
      if (is_empty(&entry_value)) continue;
      const json::object& entry = entry_value.as_object();
      const json::value* name = entry.if_contains("name");
      if (is_empty(name)) continue;
      const json::value* field_type = entry.if_contains("field_type");
      const json::value& value = member_or(entry, "value", null_value());
      // A field_type that is absent or no string becomes "", which matches no branch and ends in
      // the warning about an unsupported type.
      const std::string_view type =
          field_type && field_type->is_string() ? std::string_view(field_type->get_string()) : "";
      if (type == "single_select") {
        out.field_values.emplace_back(
            single_select(text(*name, "field_values.name"), value, entry.if_contains("option_id")));
      } else if (type == "date") {
        out.field_values.emplace_back(date_of(text(*name, "field_values.name"), &value));
      } else if (type == "number") {
        std::optional<double> number;
        // Null is a number field without a value and is kept as such. Only a value that to_float
        // cannot read drops the entry: "3.5" is stored as 3.5, "abc" is logged and skipped.
        if (!value.is_null()) {
          number = to_float(value);
          if (!number) {
            project_logger()->warn("Failed to convert number value for field: {}. Value: {}",
                                   text_form(*name), text_form(value));
            continue;
          }
        }
        out.field_values.emplace_back(number_value(text(*name, "field_values.name"), number));
      } else if (type == "text") {
        out.field_values.emplace_back(text_value(text(*name, "field_values.name"), value));
      } else {
        project_logger()->warn("Unsupported field type: {} for field: {}",
                               text_form(field_type ? *field_type : json::value(nullptr)),
                               text_form(*name));
      }
    }
  }
  const json::value* content = data.if_contains("content");
  out.id = text(member_or(data, "id", empty_text()), "id");
  out.type = text(member_or(data, "type", empty_text()), "type");
  // Title and status are taken from their own members here; a stored field value named "Title" or
  // "Status" does not change them.
  out.title = text(member_or(data, "title", empty_text()), "title");
  out.status = text(member_or(data, "status", empty_text()), "status");
  out.content = Content::from_dict(content ? *content : empty_object());
  out.created_at = text(member_or(data, "created_at", empty_text()), "created_at");
  out.updated_at = text(member_or(data, "updated_at", empty_text()), "updated_at");
  return out;
}

// Builds the same keys in the same order as append_json, as an object instead of text.
json::object ProjectItem::model_dump() const {
  json::array values;
  values.reserve(field_values.size());
  for (const auto& v : field_values) values.push_back(item_fields::dump_value(v));
  json::object out;
  out.reserve(8);
  out.emplace("id", id);
  out.emplace("type", type);
  out.emplace("title", title);
  out.emplace("status", status);
  out.emplace("content", item_fields::dump_content(content));
  out.emplace("field_values", std::move(values));
  out.emplace("created_at", created_at);
  out.emplace("updated_at", updated_at);
  return out;
}

// Appends without clearing out, so a caller can write several items into one buffer and add its
// own separators. Content and each field value get their braces here, since append_content and
// append_value write only members.
void ProjectItem::append_json(std::string& out) const {
  using namespace item_fields;
  raw(out, "{\"id\": ");
  append_text(out, id);
  raw(out, ", \"type\": ");
  append_text(out, type);
  raw(out, ", \"title\": ");
  append_text(out, title);
  raw(out, ", \"status\": ");
  append_text(out, status);
  raw(out, ", \"content\": {");
  append_content(out, content);
  raw(out, "}, \"field_values\": [");
  for (std::size_t i = 0; i < field_values.size(); ++i) {
    out += i ? ", {" : "{";
    append_value(out, field_values[i]);
    out += '}';
  }
  raw(out, "], \"created_at\": ");
  append_text(out, created_at);
  raw(out, ", \"updated_at\": ");
  append_text(out, updated_at);
  out += '}';
}

std::string ProjectItem::model_dump_json() const {
  std::string out;
  // Only a starting capacity to save reallocations; longer items let the string grow.
  out.reserve(1024);
  append_json(out);
  return out;
}

ProjectItem ProjectItem::from_json(std::string_view text) {
  unsigned char buffer[8192];
  // The parsed value takes its memory from the stack buffer first and from the heap once 8192
  // bytes are used up. The order of declarations matters: data is destroyed before the arena, and
  // the arena before the buffer. from_dict copies what it keeps, so the returned item does not
  // refer to this memory.
  json::monotonic_resource arena(buffer, sizeof buffer);
  const json::value data = json::parse(text, &arena);
  return from_dict(data.as_object());
}

// Unlike the item records, projects are built through this description, by validated<Project> in
// project_list_of. A field made required here must also be put into the object assembled there, or
// every project will be refused.
void Project::describe(rec::Binder<Project>& b) {
  b.name("Project").description("GitHub Project V2 representation.");
  b.field("number", &Project::number).required().description("Project number");
  b.field("title", &Project::title).required().description("Project title");
  b.field("description", &Project::description).description("Project description");
  b.field("state", &Project::state).required().description("State of the project");
  b.field("owner", &Project::owner).required().description("Project owner");
  b.field("creator", &Project::creator).description("Project creator");
  // The JSON key is public, a C++ keyword, hence the underscore in the member's name.
  b.field("public", &Project::public_)
      .default_value(false)
      .description("Whether the project is public");
  b.field("created_at", &Project::created_at).required().description("Created at of the project");
  b.field("updated_at", &Project::updated_at).required().description("Updated at of the project");
}

void ProjectListMeta::describe(rec::Binder<ProjectListMeta>& b) {
  b.name("ProjectListMeta").description("Metadata for project list response.");
  b.field("page", &ProjectListMeta::page).default_value(0).description("Page number");
  b.field("limit", &ProjectListMeta::limit).default_value(0).description("Limit number");
  b.field("total", &ProjectListMeta::total).default_value(0).description("Total count of projects");
  b.field("total_page", &ProjectListMeta::total_page)
      .default_value(0)
      .description("Total number of pages");
  b.field("has_next", &ProjectListMeta::has_next)
      .default_value(false)
      .description("Whether there is a next page");
  b.field("has_prev", &ProjectListMeta::has_prev)
      .default_value(false)
      .description("Whether there is a previous page");
}

void ProjectListResponse::describe(rec::Binder<ProjectListResponse>& b) {
  b.name("ProjectListResponse").description("Response model for project list queries.");
  b.field("data", &ProjectListResponse::data)
      .default_factory([] { return json::array(); })
      .description("List of formatted projects");
  b.field("meta", &ProjectListResponse::meta).required().description("Response metadata");
}

namespace {

// data is the complete list, not one page; page counts from 1 and the cut is made here. The totals
// therefore describe the entries that were kept, not the number received.
ProjectListResponse project_list_of(const json::value& data, std::int64_t per_page,
                                    std::int64_t page) {
  ProjectListResponse out;
  out.meta.page = page;
  out.meta.limit = per_page;
  // Null and [] both answer with no projects, and only page and limit are set in meta. Another
  // value that is no array throws at as_array below.
  if (data.is_null() || (data.is_array() && data.get_array().empty())) return out;

  json::array formatted;
  for (const json::value& entry_value : data.as_array()) {
    if (is_empty(&entry_value)) continue;
    const json::object& entry = entry_value.as_object();
    // {"owner": {"login": "octocat"}} gives octocat; a missing or non-object owner, or one without
    // login, gives "". A login that is present is passed on as it is, even null, and is left to
    // the validation.
    const auto login_of = [&](std::string_view key) -> json::value {
      const json::value* v = entry.if_contains(key);
      if (v && v->is_object())
        if (const json::value* login = v->get_object().if_contains("login")) return *login;
      return "";
    };
    const json::value* number = entry.if_contains("number");
    const json::value* title = entry.if_contains("title");
    // Entries without a number or title are left out before validation, where a required field
    // would otherwise fail the whole list.
    if (!number || number->is_null() || !title || title->is_null()) continue;
    formatted.push_back(json::object{{"number", *number},
                                     {"title", *title},
                                     {"description", member_or(entry, "description", null_value())},
                                     {"state", member_or(entry, "state", empty_text())},
                                     {"owner", login_of("owner")},
                                     {"creator", login_of("creator")},
                                     {"public", member_or(entry, "public", false_value())},
                                     {"created_at", member_or(entry, "created_at", empty_text())},
                                     {"updated_at", member_or(entry, "updated_at", empty_text())}});
  }
  std::vector<Project> projects;
  projects.reserve(formatted.size());
  // One refused project throws and no list is returned, even when that project lies outside the
  // requested page.
  for (const json::value& p : formatted) projects.push_back(validated<Project>(p));

  const auto total = static_cast<std::int64_t>(projects.size());
  // With 25 projects and per_page 10, page 3 gives offset 20 and end 30, cut to 20 and 25, so five
  // projects are returned. total_page is 34 / 10 = 3, has_next is false as 25 is not above 30, and
  // has_prev is true.
  const std::int64_t offset = (page - 1) * per_page;
  const std::int64_t end_idx = offset + per_page;
  const std::int64_t start = slice_bound(offset, total);
  const std::int64_t stop = slice_bound(end_idx, total);
  // Start can lie at or behind stop, as on a page past the end, where both are clamped to total.
  // assign needs an ordered range, so data then stays empty.
  if (start < stop) out.data.assign(projects.begin() + start, projects.begin() + stop);
  out.meta.total = total;
  // Adding per_page - 1 rounds the division up. A per_page of zero or less would divide by zero or
  // give a meaningless count, so it is reported as one page.
  out.meta.total_page = per_page > 0 ? (total + per_page - 1) / per_page : 1;
  out.meta.has_next = total > offset + per_page;
  out.meta.has_prev = offset > 0;
  return out;
}

}  // namespace

ProjectListResponse ProjectListResponse::from_dict(const json::value& data, std::int64_t per_page,
                                                   std::int64_t page) {
  return answer::read("the projects", [&] { return project_list_of(data, per_page, page); });
}

}  // namespace kivo::github
