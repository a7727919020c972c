#pragma once
// Error response entity.
#include <string>

#include "platform/record/record.h"

namespace kivo::handler::response {

struct ErrorResponse : kivo::record::Model {
  std::string message;
  std::string source;
  std::string reference_id;

  static void describe(kivo::record::Binder<ErrorResponse>& b) {
    b.name("ErrorResponse").description("Error response entity.");
    b.field("message", &ErrorResponse::message);
    b.field("source", &ErrorResponse::source);
    b.field("reference_id", &ErrorResponse::reference_id);
  }
};

}  // namespace kivo::handler::response
