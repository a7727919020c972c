#include "kivo_server_plugins/github/entities/project.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <spdlog/logger.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/entities/plain_record.h"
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
    throw GithubPayloadError(std::string("GitHub data failed validation: ") + e.what());
  }
}

void null_is_empty_list(json::value& v) {
  if (v.is_null()) v = json::array();
}

json::value member_or(const json::object& data, std::string_view key, json::value fallback) {
  const json::value* v = data.if_contains(key);
  return v ? *v : fallback;
}

const json::object& object_or_empty(const json::value* v) {
  static const json::object empty;
  return v && v->is_object() ? v->get_object() : empty;
}

// `key` of each node of data[connection].nodes.
json::array node_members(const json::object& data, std::string_view connection,
                         std::string_view key) {
  json::array out;
  const json::value* nodes = object_or_empty(data.if_contains(connection)).if_contains("nodes");
  if (!nodes || nodes->is_null()) return out;
  for (const json::value& node : nodes->as_array()) out.push_back(node.as_object().at(key));
  return out;
}

json::value nested_name(const json::object& data, std::string_view key, std::string_view member) {
  const json::value* v = data.if_contains(key);
  if (is_empty(v) || !v->is_object()) return nullptr;
  return member_or(v->get_object(), member, nullptr);
}

json::value date_value(const json::value* text) {
  if (is_empty(text)) return nullptr;
  const auto parsed = parse_date(text);
  return parsed ? json::value(parsed->to_iso()) : json::value(nullptr);
}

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
  const double out = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return out;
}

std::int64_t slice_bound(std::int64_t bound, std::int64_t size) {
  if (bound < 0) bound += size;
  return std::clamp<std::int64_t>(bound, 0, size);
}

}  // namespace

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

Content Content::from_github(const json::value& data) {
  if (is_empty(&data)) return validated<Content>(json::object{{"title", ""}});
  const json::object& content = data.as_object();
  const json::value* issue_state = content.if_contains("issueState");
  return validated<Content>(json::object{
      {"title", member_or(content, "title", "")},
      {"body", member_or(content, "body", "")},
      {"number", member_or(content, "number", nullptr)},
      {"state", !is_empty(issue_state) ? *issue_state : member_or(content, "prState", nullptr)},
      {"url", member_or(content, "url", nullptr)},
      {"labels", node_members(content, "labels", "name")},
      {"assignees", node_members(content, "assignees", "login")},
      {"milestone", nested_name(content, "milestone", "title")},
      {"repository", nested_name(content, "repository", "name")}});
}

Content Content::from_dict(const json::value& data) {
  const json::object& content = object_or_empty(&data);
  return validated<Content>(
      json::object{{"title", member_or(content, "title", "")},
                   {"body", member_or(content, "body", "")},
                   {"number", member_or(content, "number", nullptr)},
                   {"state", member_or(content, "state", nullptr)},
                   {"url", member_or(content, "url", nullptr)},
                   {"labels", member_or(content, "labels", nullptr)},
                   {"assignees", member_or(content, "assignees", nullptr)},
                   {"milestone", member_or(content, "milestone", nullptr)},
                   {"repository", member_or(content, "repository", nullptr)}});
}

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

ProjectItem ProjectItem::from_github(const json::object& data) {
  std::string title, status;
  json::array values;
  const json::value* nodes = object_or_empty(data.if_contains("fieldValues")).if_contains("nodes");
  if (!is_empty(nodes)) {
    for (const json::value& node_value : nodes->as_array()) {
      if (is_empty(&node_value)) continue;
      const json::object& node = node_value.as_object();
      const json::value* name = object_or_empty(node.if_contains("field")).if_contains("name");
      if (is_empty(name)) continue;
      const std::string field_name(name->as_string());
      if (field_name == "Title" && node.contains("text")) {
        const json::value& text = node.at("text");
        title = text.is_string() ? std::string(text.get_string()) : std::string();
      } else if (field_name == "Status" && node.contains("name")) {
        const json::value& option = node.at("name");
        status = option.is_string() ? std::string(option.get_string()) : std::string();
      }
      if (node.contains("optionId")) {
        values.push_back(json::object{{"name", field_name},
                                      {"value", member_or(node, "name", nullptr)},
                                      {"field_type", "single_select"},
                                      {"option_id", node.at("optionId")}});
      } else if (node.contains("text")) {
        values.push_back(
            json::object{{"name", field_name}, {"value", node.at("text")}, {"field_type", "text"}});
      } else if (node.contains("date")) {
        values.push_back(json::object{{"name", field_name},
                                      {"value", date_value(node.if_contains("date"))},
                                      {"field_type", "date"}});
      } else if (node.contains("number")) {
        values.push_back(json::object{
            {"name", field_name}, {"value", node.at("number")}, {"field_type", "number"}});
      }
    }
  }
  const json::value* content = data.if_contains("content");
  return validated<ProjectItem>(json::object{
      {"id", member_or(data, "id", "")},
      {"type", member_or(data, "type", "")},
      {"title", title},
      {"status", status},
      {"content",
       rec::dump(Content::from_github(content ? *content : json::value(json::object())))},
      {"field_values", std::move(values)},
      {"created_at", member_or(data, "createdAt", "")},
      {"updated_at", member_or(data, "updatedAt", "")}});
}

ProjectItem ProjectItem::from_dict(const json::object& data) {
  const auto log = project_logger();
  json::array values;
  const json::value* stored = data.if_contains("field_values");
  if (stored && !stored->is_null()) {
    for (const json::value& entry_value : stored->as_array()) {
      if (is_empty(&entry_value)) continue;
      const json::object& entry = entry_value.as_object();
      const json::value* name = entry.if_contains("name");
      if (is_empty(name)) continue;
      const std::string field_name = text_form(*name);
      const json::value field_type = member_or(entry, "field_type", nullptr);
      const json::value value = member_or(entry, "value", nullptr);
      const std::string_view type = field_type.is_string() ? field_type.get_string() : "";
      if (type == "single_select") {
        json::object out{{"name", *name}, {"value", value}, {"field_type", "single_select"}};
        if (const json::value* option = entry.if_contains("option_id")) out["option_id"] = *option;
        values.push_back(std::move(out));
      } else if (type == "date") {
        values.push_back(
            json::object{{"name", *name}, {"value", date_value(&value)}, {"field_type", "date"}});
      } else if (type == "number") {
        json::value number = nullptr;
        if (!value.is_null()) {
          const std::optional<double> converted = to_float(value);
          if (!converted) {
            log->warn("Failed to convert number value for field: {}. Value: {}", field_name,
                      text_form(value));
            continue;
          }
          number = *converted;
        }
        values.push_back(
            json::object{{"name", *name}, {"value", number}, {"field_type", "number"}});
      } else if (type == "text") {
        values.push_back(json::object{{"name", *name}, {"value", value}, {"field_type", "text"}});
      } else {
        log->warn("Unsupported field type: {} for field: {}", text_form(field_type), field_name);
      }
    }
  }
  const json::value* content = data.if_contains("content");
  return validated<ProjectItem>(json::object{
      {"id", member_or(data, "id", "")},
      {"type", member_or(data, "type", "")},
      {"title", member_or(data, "title", "")},
      {"status", member_or(data, "status", "")},
      {"content", rec::dump(Content::from_dict(content ? *content : json::value(json::object())))},
      {"field_values", std::move(values)},
      {"created_at", member_or(data, "created_at", "")},
      {"updated_at", member_or(data, "updated_at", "")}});
}

json::object ProjectItem::model_dump() const { return rec::dump(*this).as_object(); }

void Project::describe(rec::Binder<Project>& b) {
  b.name("Project").description("GitHub Project V2 representation.");
  b.field("number", &Project::number).required().description("Project number");
  b.field("title", &Project::title).required().description("Project title");
  b.field("description", &Project::description).description("Project description");
  b.field("state", &Project::state).required().description("State of the project");
  b.field("owner", &Project::owner).required().description("Project owner");
  b.field("creator", &Project::creator).description("Project creator");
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

ProjectListResponse ProjectListResponse::from_dict(const json::value& data, std::int64_t per_page,
                                                   std::int64_t page) {
  ProjectListResponse out;
  out.meta.page = page;
  out.meta.limit = per_page;
  if (data.is_null() || (data.is_array() && data.get_array().empty())) return out;

  json::array formatted;
  for (const json::value& entry_value : data.as_array()) {
    if (is_empty(&entry_value)) continue;
    const json::object& entry = entry_value.as_object();
    const auto login_of = [&](std::string_view key) -> json::value {
      const json::value* v = entry.if_contains(key);
      if (v && v->is_object())
        if (const json::value* login = v->get_object().if_contains("login")) return *login;
      return "";
    };
    const json::value* number = entry.if_contains("number");
    const json::value* title = entry.if_contains("title");
    if (!number || number->is_null() || !title || title->is_null()) continue;
    formatted.push_back(json::object{{"number", *number},
                                     {"title", *title},
                                     {"description", member_or(entry, "description", nullptr)},
                                     {"state", member_or(entry, "state", "")},
                                     {"owner", login_of("owner")},
                                     {"creator", login_of("creator")},
                                     {"public", member_or(entry, "public", false)},
                                     {"created_at", member_or(entry, "created_at", "")},
                                     {"updated_at", member_or(entry, "updated_at", "")}});
  }
  std::vector<Project> projects;
  projects.reserve(formatted.size());
  for (const json::value& p : formatted) projects.push_back(validated<Project>(p));

  const auto total = static_cast<std::int64_t>(projects.size());
  const std::int64_t offset = (page - 1) * per_page;
  const std::int64_t end_idx = offset + per_page;
  const std::int64_t start = slice_bound(offset, total);
  const std::int64_t stop = slice_bound(end_idx, total);
  if (start < stop) out.data.assign(projects.begin() + start, projects.begin() + stop);
  out.meta.total = total;
  out.meta.total_page = per_page > 0 ? (total + per_page - 1) / per_page : 1;
  out.meta.has_next = total > offset + per_page;
  out.meta.has_prev = offset > 0;
  return out;
}

}  // namespace kivo::github
