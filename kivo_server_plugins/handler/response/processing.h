#pragma once
// What a background route answers while a worker still computes its result:
// {"is_processing": true}, the status marker of HandlerResult::status_marker.
#include "platform/record/record.h"

namespace kivo::handler::response {

struct Processing {
  bool is_processing = true;
  static void describe(kivo::record::Binder<Processing>& b) {
    b.name("Processing").description("The result is still being computed: ask again later.");
    b.field("is_processing", &Processing::is_processing).required().description("Always true");
  }
};

}  // namespace kivo::handler::response
