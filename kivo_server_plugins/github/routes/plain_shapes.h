/*
 * Builds type descriptions by joining a record's own field list with a table of known types.
 * plain_shape does the joining, the shapes helpers name the basic types, and the TypeTraits
 * specialisations supply the tables for commits, collaborators and issues. Nested records are
 * described first and then placed in their parent's table. Code that needs the type of one of
 * these records must include this header before it first uses the trait, since a specialisation
 * has to be declared before it would be instantiated.
 */
#pragma once
// The API description of GitHub's REST records as the routes send them: every declared member
// is present (null when GitHub left it out), and the members GitHub always sends are typed as
// its published description has them; the others take any JSON value.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kivo_server_plugins/github/entities/commit.h"
#include "kivo_server_plugins/github/entities/issue.h"
#include "kivo_server_plugins/github/entities/user.h"
#include "kivo_server_plugins/handler/types.h"

namespace kivo::github::routes {

// R::fields() decides which members exist and in what order; `typed` merely refines them. A field
// missing from the table gets any_type(), and a table name that R does not list is ignored without
// an error, so a misspelt name leaves its field untyped.
template <class R>
kivo::handler::TypeRef plain_shape(std::string name,
                                   std::map<std::string, kivo::handler::TypeRef> typed) {
  // The map is moved into the lambda, which therefore owns it and can be called after plain_shape
  // has returned.
  return kivo::handler::plain_record_type(std::move(name), [typed = std::move(typed)] {
    std::vector<kivo::handler::PlainField> out;
    for (const PlainField& f : R::fields()) {
      const auto found = typed.find(f.name);
      // For example, a field "url" with text() in the table is declared as a string, while a field
      // the table does not name accepts any value, null included.
      out.push_back({f.name, found == typed.end() ? kivo::handler::any_type() : found->second});
    }
    return out;
  });
}

namespace shapes {
// These three stand for values that are not null. A member GitHub may leave out or send as null
// belongs outside the tables, where it falls back to any value.
inline kivo::handler::TypeRef text() { return kivo::handler::type_of<std::string>(); }
// 64 bits wide, because GitHub's IDs can outgrow 32 bits.
inline kivo::handler::TypeRef integer() { return kivo::handler::type_of<std::int64_t>(); }
inline kivo::handler::TypeRef flag() { return kivo::handler::type_of<bool>(); }
}  // namespace shapes

}  // namespace kivo::github::routes

// Describes a commit with its details as a nested record and its parents as a list of records.
template <>
struct kivo::handler::TypeTraits<kivo::github::Commit> {
  static TypeRef get() {
    using namespace kivo::github::routes::shapes;
    using kivo::github::routes::plain_shape;
    // Built before the commit's own table, which refers to it. The same holds for `parent` below.
    const TypeRef details = plain_shape<kivo::github::CommitDetails>(
        "GithubCommitDetails",
        {{"url", text()}, {"message", text()}, {"comment_count", integer()}});
    const TypeRef parent = plain_shape<kivo::github::CommitParent>(
        "GithubCommitParent", {{"sha", text()}, {"url", text()}});
    return plain_shape<kivo::github::Commit>("GithubCommit", {{"url", text()},
                                                              {"sha", text()},
                                                              {"node_id", text()},
                                                              {"html_url", text()},
                                                              {"comments_url", text()},
                                                              {"commit", details},
                                                              {"parents", list_of(parent)}});
  }
};

// A flat record: all eight typed members are basic values, so no nested shape is needed.
template <>
struct kivo::handler::TypeTraits<kivo::github::Collaborator> {
  static TypeRef get() {
    using namespace kivo::github::routes::shapes;
    return kivo::github::routes::plain_shape<kivo::github::Collaborator>("GithubCollaborator",
                                                                         {{"login", text()},
                                                                          {"id", integer()},
                                                                          {"node_id", text()},
                                                                          {"avatar_url", text()},
                                                                          {"url", text()},
                                                                          {"html_url", text()},
                                                                          {"type", text()},
                                                                          {"site_admin", flag()}});
  }
};

// Describes an issue, with its labels as a list of nested records.
template <>
struct kivo::handler::TypeTraits<kivo::github::Issue> {
  static TypeRef get() {
    using namespace kivo::github::routes::shapes;
    using kivo::github::routes::plain_shape;
    const TypeRef label = plain_shape<kivo::github::Label>("GithubLabel", {{"id", integer()},
                                                                           {"node_id", text()},
                                                                           {"url", text()},
                                                                           {"name", text()},
                                                                           {"color", text()},
                                                                           {"default", flag()}});
    // Not const, because the loop below adds the string members before the map is moved into
    // plain_shape.
    std::map<std::string, TypeRef> typed{{"id", integer()},
                                         {"number", integer()},
                                         {"comments", integer()},
                                         {"locked", flag()},
                                         {"labels", list_of(label)}};
    // Lists the members that share the string type. To type another string member, add its name
    // here; it also has to be one of Issue's fields to have an effect.
    for (const char* member :
         {"node_id", "state", "title", "created_at", "updated_at", "author_association", "url",
          "repository_url", "labels_url", "comments_url", "events_url", "html_url"})
      typed[member] = text();
    return plain_shape<kivo::github::Issue>("GithubIssue", std::move(typed));
  }
};
