/*
 * Gives the two ordering enumerations their lower-case texts, once through to_string() and once
 * through the record bindings. The texts are spelled separately in both places, so a changed or
 * added enumerator has to be edited in both to keep them equal.
 */
#include "kivo_server_plugins/github/helper/model/common.h"

#include "platform/record/bind.h"

namespace kivo::github {

// Anything but ASC yields "desc", so a further enumerator would need its own branch.
std::string_view to_string(Direction value) { return value == Direction::ASC ? "asc" : "desc"; }

std::string_view to_string(IssueCommentOrderField value) {
  return value == IssueCommentOrderField::CREATED_AT ? "created_at" : "updated_at";
}

}  // namespace kivo::github

void kivo::record::Describe<kivo::github::Direction>::describe(
    kivo::record::EnumBinder<kivo::github::Direction>& b) {
  using kivo::github::Direction;
  b.name("Direction").description("Direction for ordering results in REST API.");
  b.value(Direction::ASC, "ASC", "asc").value(Direction::DESC, "DESC", "desc");
}

void kivo::record::Describe<kivo::github::IssueCommentOrderField>::describe(
    kivo::record::EnumBinder<kivo::github::IssueCommentOrderField>& b) {
  using kivo::github::IssueCommentOrderField;
  b.name("IssueCommentOrderField").description("Issue comment order field model.");
  b.value(IssueCommentOrderField::CREATED_AT, "CREATED_AT", "created_at")
      .value(IssueCommentOrderField::UPDATED_AT, "UPDATED_AT", "updated_at");
}
