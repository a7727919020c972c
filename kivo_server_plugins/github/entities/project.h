// Projects V2: items as the system caches and answers them, and an organisation's project list
// cut into pages in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/gql/project.h"

namespace kivo::record {
template <class T>
class Binder;
}

namespace kivo::github {

// Content of a project item.
struct Content {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::int64_t> number;
  std::optional<std::string> state;
  std::optional<std::string> url;
  std::vector<std::string> labels;     // never null: a null given is an empty list
  std::vector<std::string> assignees;  // likewise
  std::optional<std::string> milestone;
  std::optional<std::string> repository;

  static void describe(kivo::record::Binder<Content>& b);
  // The `content` member of an item node (null or {}: an empty-title content).
  static Content from_github(const boost::json::value& data);
  // The dumped form.
  static Content from_dict(const boost::json::value& data);
  friend bool operator==(const Content&, const Content&) = default;
};

// Project item.
struct ProjectItem {
  std::string id;
  std::string type;
  std::string title;   // the text of the field "Title"
  std::string status;  // the option name of the field "Status"
  Content content;
  std::vector<GQLProjectItemTypedFieldValue> field_values;
  std::string created_at;  // GitHub's text, unparsed
  std::string updated_at;

  static void describe(kivo::record::Binder<ProjectItem>& b);
  // One node of PROJECT_ITEM_FRAGMENT.
  static ProjectItem from_github(const boost::json::object& data);
  // The dumped form (cache and answer); entries of unknown kind or unreadable numbers are
  // dropped with a warning.
  static ProjectItem from_dict(const boost::json::object& data);
  // Members in field order, dates of date values as ISO text; the same with or without the
  // JSON mode, so there is one form.
  boost::json::object model_dump() const;
  // The cache's text of model_dump() (`kivo::common::write_ascii_json`, invalid UTF-8 throws
  // std::invalid_argument as there), written without building the object; `append_json` adds
  // it to `out`, so a list of items can be written as one text.
  std::string model_dump_json() const;
  void append_json(std::string& out) const;
  // from_dict of a dumped text, read into a short-lived arena (errors as boost::json::parse and
  // as_object give them, then from_dict's).
  static ProjectItem from_json(std::string_view text);
  friend bool operator==(const ProjectItem&, const ProjectItem&) = default;
};

// GitHub Project V2 representation.
struct Project {
  std::int64_t number = 0;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::string owner;  // login
  std::optional<std::string> creator;
  bool public_ = false;  // "public"
  std::string created_at;
  std::string updated_at;

  static void describe(kivo::record::Binder<Project>& b);
  friend bool operator==(const Project&, const Project&) = default;
};

// Metadata for project list response.
struct ProjectListMeta {
  std::int64_t page = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;
  std::int64_t total_page = 0;
  bool has_next = false;
  bool has_prev = false;

  static void describe(kivo::record::Binder<ProjectListMeta>& b);
  friend bool operator==(const ProjectListMeta&, const ProjectListMeta&) = default;
};

// Response model for project list queries.
struct ProjectListResponse {
  std::vector<Project> data;
  ProjectListMeta meta;

  static void describe(kivo::record::Binder<ProjectListResponse>& b);
  // Every project of GitHub's listing formatted (entries without number or title skipped), then
  // page `page` (1-based) of `per_page` cut as a list slice.
  static ProjectListResponse from_dict(const boost::json::value& data, std::int64_t per_page,
                                       std::int64_t page = 1);
  friend bool operator==(const ProjectListResponse&, const ProjectListResponse&) = default;
};

}  // namespace kivo::github
