#pragma once
// The content of one attachment as Gmail gives it.
#include <cstdint>
#include <string>

#include "platform/record/record.h"

namespace kivo::google_mail::responses {

struct Attachments : kivo::record::Model {
  std::int64_t size = 0;
  std::string data;
  static void describe(kivo::record::Binder<Attachments>& b);
};

}  // namespace kivo::google_mail::responses
