/*
 * Holds the tables of known APIs and methods and turns path templates into request paths. One
 * parser, placeholders(), finds the "{name}" and "{+name}" parts for both path_parameters() and
 * expand_path(), so the names reported are the names filled in. Malformed templates and missing or
 * empty values end in an exception rather than in a path to some other resource.
 */
#include "platform/google_api/methods.h"

#include <array>
#include <stdexcept>

#include "platform/http_client/encoding.h"
#include "platform/kivo_core/path_segment.h"

namespace kivo::google_api {
namespace {

// The size is written out: with fewer entries than it states, the rest would be null pointers,
// which find_api() dereferences. Change both together.
constexpr std::array<const ApiSpec*, 5> APIS{&apis::oauth2_v2, &apis::drive_v3, &apis::docs_v1,
                                             &apis::gmail_v1, &apis::admin_directory_v1};

constexpr std::array METHODS{
    &methods::oauth2_userinfo_get,
    &methods::drive_files_list,
    &methods::drive_files_get,
    &methods::drive_files_create,
    &methods::drive_files_update,
    &methods::drive_files_copy,
    &methods::drive_files_delete,
    &methods::drive_files_export,
    &methods::drive_files_download,
    &methods::drive_revisions_get,
    &methods::drive_permissions_create,
    &methods::drive_permissions_list,
    &methods::drive_permissions_get,
    &methods::drive_permissions_update,
    &methods::drive_permissions_delete,
    &methods::drive_comments_list,
    &methods::drive_replies_list,
    &methods::drive_operations_get,
    &methods::docs_documents_create,
    &methods::docs_documents_get,
    &methods::docs_documents_batch_update,
    &methods::gmail_users_get_profile,
    &methods::gmail_messages_list,
    &methods::gmail_messages_get,
    &methods::gmail_messages_send,
    &methods::gmail_messages_modify,
    &methods::gmail_messages_trash,
    &methods::gmail_messages_untrash,
    &methods::gmail_messages_delete,
    &methods::gmail_attachments_get,
    &methods::gmail_drafts_create,
    &methods::gmail_drafts_get,
    &methods::gmail_drafts_list,
    &methods::gmail_drafts_send,
    &methods::gmail_drafts_update,
    &methods::gmail_labels_create,
    &methods::gmail_labels_delete,
    &methods::gmail_labels_get,
    &methods::gmail_labels_list,
    &methods::gmail_labels_update,
    &methods::gmail_threads_get,
    &methods::gmail_threads_list,
    &methods::gmail_threads_modify,
    &methods::gmail_settings_get_vacation,
    &methods::gmail_settings_update_vacation,
    &methods::gmail_send_as_list,
    &methods::admin_groups_list,
};

struct Placeholder {
  std::size_t begin;  // of "{"
  std::size_t end;    // after "}"
  std::string name;
  // Set by a leading "+", which is not part of `name`.
  bool reserved;
};

// Returns the placeholders in template order, repeats included. For "files/{fileId}" the braces
// sit at 6 and 13, giving begin 6, end 14 and a name of 13 - 6 - 1 = 6 characters. Searching for
// either brace at each step is what catches nested and stray ones.
std::vector<Placeholder> placeholders(std::string_view path) {
  std::vector<Placeholder> out;
  std::size_t pos = 0;
  while (true) {
    const auto open = path.find_first_of("{}", pos);
    if (open == std::string_view::npos) break;
    if (path[open] == '}') {
      throw std::invalid_argument("Unbalanced '}' in path template: " + std::string(path));
    }
    const auto close = path.find_first_of("{}", open + 1);
    if (close == std::string_view::npos || path[close] == '{') {
      throw std::invalid_argument("Unbalanced '{' in path template: " + std::string(path));
    }
    std::string_view name = path.substr(open + 1, close - open - 1);
    const bool reserved = !name.empty() && name.front() == '+';
    if (reserved) name.remove_prefix(1);
    if (name.empty())
      throw std::invalid_argument("Empty placeholder in path template: " + std::string(path));
    out.push_back({open, close + 1, std::string(name), reserved});
    pos = close + 1;
  }
  return out;
}

}  // namespace

// The span views a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const MethodSpec* const> all_methods() { return METHODS; }

const ApiSpec* find_api(std::string_view name, std::string_view version) {
  for (const auto* api : APIS) {
    if (api->name == name && api->version == version) return api;
  }
  return nullptr;
}

// A name used twice in the template is listed twice, and the "+" of a reserved placeholder is left
// out.
std::vector<std::string> path_parameters(std::string_view path_template) {
  std::vector<std::string> names;
  for (auto& p : placeholders(path_template)) names.push_back(std::move(p.name));
  return names;
}

// Copies the literal text between placeholders unchanged and encodes only the values. Values that
// the template doesn't name are ignored, so a misspelt key shows up as the missing parameter it
// should have filled.
std::string expand_path(std::string_view path_template,
                        const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  std::size_t pos = 0;
  for (const auto& p : placeholders(path_template)) {
    out.append(path_template.substr(pos, p.begin - pos));
    const auto it = values.find(p.name);
    // An empty id would turn "files/{fileId}" into "files/", another resource.
    if (it == values.end() || it->second.empty()) {
      throw std::invalid_argument("Missing required parameter \"" + p.name + "\"");
    }
    // A "{+name}" value keeps its "/": each of its segments is encoded apart.
    const std::string_view value = it->second;
    for (std::size_t start = 0;;) {
      // A plain placeholder never looks for "/", so its whole value is one segment and goes to the
      // encoder in one piece. For "{+name}" the value "a/b c" is handled as "a", then "b c", with
      // the "/" between them written as it is.
      const auto slash = p.reserved ? value.find('/', start) : std::string_view::npos;
      // Without a further slash, the count npos - start exceeds what is left and substr() clamps
      // it to the end of the value. After a trailing "/", start equals the size, which substr()
      // accepts and answers with an empty segment.
      const auto segment = value.substr(start, slash - start);
      // "." and ".." would be resolved as dot segments and reach another resource.
      if (kivo_core::is_dot_segment(segment)) {
        throw kivo_core::PathSegmentException("Parameter \"" + p.name +
                                              "\" may not be \".\" or \"..\"");
      }
      // The dot check has to see the segment before encoding and one segment at a time, so that
      // "a/../b" in a reserved value is refused too.
      out += http::url_encode(segment);
      if (slash == std::string_view::npos) break;
      out += '/';
      start = slash + 1;
    }
    pos = p.end;
  }
  // Adds the literal tail after the last placeholder, or the entire template when it has none.
  out.append(path_template.substr(pos));
  return out;
}

}  // namespace kivo::google_api
