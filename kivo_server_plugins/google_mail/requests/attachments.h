#pragma once
// Body of the attachment download.
#include <string>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::google_mail::requests {

struct GetAttachmentsRequest : kivo::handler::BaseRequestModel {
  std::string message_id;
  std::string attachment_id;
  static void describe(kivo::record::Binder<GetAttachmentsRequest>& b);
};

}  // namespace kivo::google_mail::requests
