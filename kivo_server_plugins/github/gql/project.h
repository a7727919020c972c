// Projects V2 fragments and the records of one project and one project item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/gql/fragments/base.h"
#include "platform/datetime/iso8601.h"

namespace kivo::record {
// A declaration is enough here because the describe functions take Binder by reference; a file
// that defines one needs the full template.
template <class T>
class Binder;
}

namespace kivo::github {

// Selects the four keys that GQLProjectBasic::mapping reads. A further project field needs a line
// here, one in mapping, one in describe and a member.
inline constexpr std::string_view PROJECT_FRAGMENT = R"(
    fragment ProjectFragment on ProjectV2 {
        id
        number
        title
        url
    }
)";

// The item without its content, as the pull-request documents use it. Each inline fragment selects
// a key of its own (optionId, text, date or number), and field_value in project.cpp tells the
// kinds apart by these keys, so none may be dropped or renamed. Every kind also selects the
// field's name, without which mapping skips the value. The connection asks for the first 30 values
// and no pageInfo, so an item's record holds 30 at most.
inline constexpr std::string_view CONTENTLESS_PROJECT_ITEM_FRAGMENT = R"(
    fragment ProjectItemFragment on ProjectV2Item {
        id
        type
        createdAt
        updatedAt
        fieldValues(first: 30) {
            nodes {
                ... on ProjectV2ItemFieldSingleSelectValue {
                    name
                    optionId
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldTextValue {
                    text
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldDateValue {
                    date
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldNumberValue {
                    number
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
            }
        }
    }
)";

// Same selection as the contentless fragment plus the draft, issue or pull request behind the
// item. Both declare the name ProjectItemFragment, and GraphQL wants fragment names unique within
// a document, so a document can include one or the other but not both. The state field is aliased
// to issueState and prState because its enum type differs between Issue and PullRequest, and
// GraphQL refuses two types under one response name. GQLProjectItemBasic::mapping does not read
// content.
inline constexpr std::string_view PROJECT_ITEM_FRAGMENT = R"(
    fragment ProjectItemFragment on ProjectV2Item {
        id
        type
        createdAt
        updatedAt
        fieldValues(first: 30) {
            nodes {
                ... on ProjectV2ItemFieldSingleSelectValue {
                    name
                    optionId
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldTextValue {
                    text
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldDateValue {
                    date
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
                ... on ProjectV2ItemFieldNumberValue {
                    number
                    field {
                        ... on ProjectV2FieldCommon {
                            name
                        }
                    }
                }
            }
        }
        content {
            ... on DraftIssue {
                title
                body
                assignees(first: 10) {
                    nodes {
                        login
                    }
                }
            }
            ... on Issue {
                title
                body
                number
                issueState: state
                url
                labels(first: 10) {
                    nodes {
                        name
                    }
                }
                assignees(first: 10) {
                    nodes {
                        login
                    }
                }
                milestone {
                    title
                }
                repository {
                    name
                }
            }
            ... on PullRequest {
                title
                body
                number
                prState: state
                url
                labels(first: 10) {
                    nodes {
                        name
                    }
                }
                assignees(first: 10) {
                    nodes {
                        login
                    }
                }
                milestone {
                    title
                }
                repository {
                    name
                }
            }
        }
    }
)";

// Project item field value model: the shape shared by the four kinds below, with a value of
// any kind. `field_type` is one of the four kinds' FIELD_TYPE texts.
struct GQLProjectItemFieldValue {
  std::string name;
  // Starts as JSON null, the same default that describe registers; a text, a number or a date's
  // text fits without a change of type.
  boost::json::value value;
  // Has no initialiser, in contrast to the typed records below, so whoever fills the record must
  // set the kind.
  std::string field_type;
  static void describe(kivo::record::Binder<GQLProjectItemFieldValue>& b);
  friend bool operator==(const GQLProjectItemFieldValue&,
                         const GQLProjectItemFieldValue&) = default;
};

// The typed project item field values, one per kind, each tagged by `field_type`.
struct GQLProjectItemFieldSingleSelectValue {
  // Serves as the schema's literal, as the member's default and as the tag that field_value
  // writes, so the three cannot drift apart.
  static constexpr const char* FIELD_TYPE = "single_select";
  std::string name;
  std::optional<std::string> value;  // the chosen option's name
  std::string field_type = FIELD_TYPE;
  // Comes from optionId, the key by which field_value recognises this kind, so a mapped
  // single-select value has the entry.
  std::string option_id;
  static void describe(kivo::record::Binder<GQLProjectItemFieldSingleSelectValue>& b);
  friend bool operator==(const GQLProjectItemFieldSingleSelectValue&,
                         const GQLProjectItemFieldSingleSelectValue&) = default;
};

struct GQLProjectItemFieldTextValue {
  // field_value in project.cpp writes this tag as a literal text of its own, so a change here has
  // to be made there too, or the discriminator meets a tag no record accepts. The same goes for
  // the date and number kinds.
  static constexpr const char* FIELD_TYPE = "text";
  std::string name;
  // Optional because a node with "text": null still becomes a value of this kind: field_value
  // tests that the key is present, not what it holds.
  std::optional<std::string> value;
  std::string field_type = FIELD_TYPE;
  static void describe(kivo::record::Binder<GQLProjectItemFieldTextValue>& b);
  friend bool operator==(const GQLProjectItemFieldTextValue&,
                         const GQLProjectItemFieldTextValue&) = default;
};

struct GQLProjectItemFieldDateValue {
  // Must match the tag that field_value writes for a node with a date key.
  static constexpr const char* FIELD_TYPE = "date";
  std::string name;
  // For example 2024-05-01 is held as 2024-05-01T00:00:00 with no offset, so it names a day and
  // not a moment that can be converted between zones.
  std::optional<kivo::datetime::DateTime> value;  // a bare date: midnight without zone
  std::string field_type = FIELD_TYPE;
  static void describe(kivo::record::Binder<GQLProjectItemFieldDateValue>& b);
  friend bool operator==(const GQLProjectItemFieldDateValue&,
                         const GQLProjectItemFieldDateValue&) = default;
};

struct GQLProjectItemFieldNumberValue {
  // Must match the tag that field_value writes for a node with a number key.
  static constexpr const char* FIELD_TYPE = "number";
  std::string name;
  // GitHub's number fields are GraphQL floats, so a whole 3 is held as 3.0 and a fraction such as
  // 2.5 is kept.
  std::optional<double> value;
  std::string field_type = FIELD_TYPE;
  static void describe(kivo::record::Binder<GQLProjectItemFieldNumberValue>& b);
  friend bool operator==(const GQLProjectItemFieldNumberValue&,
                         const GQLProjectItemFieldNumberValue&) = default;
};

// Tagged by field_type.
using GQLProjectItemTypedFieldValue =
    std::variant<GQLProjectItemFieldSingleSelectValue, GQLProjectItemFieldTextValue,
                 GQLProjectItemFieldDateValue, GQLProjectItemFieldNumberValue>;

// Basic project model.
struct GQLProjectBasic {
  std::string id;
  // The initialiser keeps a default-built record from holding an indeterminate number. GitHub
  // counts projects per owner, so two owners can each have a project 1; id tells them apart.
  std::int64_t number = 0;
  std::string title;
  std::string url;

  static void describe(kivo::record::Binder<GQLProjectBasic>& b);
  // Gives JSON under the record's keys, not a record. Without sp the result lives in Boost.JSON's
  // default storage; pass the storage of the container it will be moved into, because a move
  // between different storages copies.
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  // Callers have to test the result before use, as there may be no record to give.
  static std::optional<GQLProjectBasic> from_dict(const boost::json::value& data);
  friend bool operator==(const GQLProjectBasic&, const GQLProjectBasic&) = default;
};

// Basic project item model.
struct GQLProjectItemBasic {
  std::string id;
  // Kept as GitHub's own text, such as ISSUE or DRAFT_ISSUE, so a new kind of item needs no change
  // here.
  std::string type;
  kivo::datetime::DateTime created_at;
  kivo::datetime::DateTime updated_at;
  // In the order of the answer's nodes, but possibly shorter than that list, since mapping leaves
  // out nodes without a field name or of no known kind.
  std::vector<GQLProjectItemTypedFieldValue> field_values;

  static void describe(kivo::record::Binder<GQLProjectItemBasic>& b);
  // Reads the camelCase keys selected by the item fragments and writes the snake_case names of the
  // members above, with fieldValues.nodes flattened into field_values.
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  static std::optional<GQLProjectItemBasic> from_dict(const boost::json::value& data);
  friend bool operator==(const GQLProjectItemBasic&, const GQLProjectItemBasic&) = default;
};

}  // namespace kivo::github
