/*
 * Declares the thread bodies. thread_id is a plain string in the models that address one thread,
 * while filters, format and label lists are optional, so an omitted value can be told from an
 * empty one.
 */
#pragma once
// Bodies of the thread routes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::google_mail::requests {

struct ListThreadsRequest : kivo::handler::BaseRequestModel {
  std::optional<bool> include_spam_trash;
  std::optional<std::string> label_ids;  // one label id
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query;
  static void describe(kivo::record::Binder<ListThreadsRequest>& b);
};

struct GetThreadDetailsRequest : kivo::handler::BaseRequestModel {
  std::string thread_id;
  // The type does not enforce the three values; describe does, through format_choices, which also
  // lets null pass.
  std::optional<std::string> format;  // "full", "metadata", "minimal"
  std::optional<std::vector<std::string>> metadata_headers;
  std::optional<bool> decode;
  static void describe(kivo::record::Binder<GetThreadDetailsRequest>& b);
};

struct ModifyThreadLabelsRequest : kivo::handler::BaseRequestModel {
  std::string thread_id;
  // Absent means no additions were given, independently of remove_labels.
  std::optional<std::vector<std::string>> add_labels;
  std::optional<std::vector<std::string>> remove_labels;
  static void describe(kivo::record::Binder<ModifyThreadLabelsRequest>& b);
};

}  // namespace kivo::google_mail::requests
