// GitHub commits as the REST API describes them: git details, parents, accounts, statistics and
// changed files. Nested records are held in their plain form inside their parent.
#pragma once

#include <string_view>
#include <vector>

#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/entities/user.h"

namespace kivo::github {

// File Statuses.
enum class FileStatus { ADDED, REMOVED, MODIFIED, RENAMED, COPIED, CHANGED, UNCHANGED };
std::string_view to_string(FileStatus value);
// GithubPayloadError for a text that is none of the seven values.
FileStatus file_status_from(std::string_view text);

#define KIVO_GITHUB_PLAIN_RECORD(Type)              \
  struct Type : PlainRecord {                       \
    static constexpr const char* NAME = #Type;      \
    static const std::vector<PlainField>& fields(); \
  }

// Tree Info.
KIVO_GITHUB_PLAIN_RECORD(TreeInfo);
// Represents verification information for a commit.
KIVO_GITHUB_PLAIN_RECORD(Verification);
// Commit Details.
KIVO_GITHUB_PLAIN_RECORD(CommitDetails);
// Commit Parent.
KIVO_GITHUB_PLAIN_RECORD(CommitParent);
// Commit stats.
KIVO_GITHUB_PLAIN_RECORD(CommitStats);
// Represents a file change in a commit.
KIVO_GITHUB_PLAIN_RECORD(DiffEntry);

#undef KIVO_GITHUB_PLAIN_RECORD

// Represents a GitHub commit.
struct Commit : PlainRecord {
  static constexpr const char* NAME = "Commit";
  static const std::vector<PlainField>& fields();
  // One commit object of a commit list or a single commit; the first fault in reading order is
  // a GithubPayloadError naming the member.
  static Commit from_dict(const boost::json::object& data);
};

}  // namespace kivo::github
