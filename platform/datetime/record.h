#pragma once
// DateTime as a typed-record field: ISO text in, ISO text with the offset out, schema
// {"type": "string", "format": "date-time"}. Include only in sources that describe records.
#include "platform/datetime/iso8601.h"
#include "platform/record/bind.h"

namespace kivo::datetime {
kivo::record::Type record_type();
}  // namespace kivo::datetime

template <>
struct kivo::record::OpaqueTraits<kivo::datetime::DateTime> {
  static kivo::record::Type type() { return kivo::datetime::record_type(); }
  static boost::json::value dump(const kivo::datetime::DateTime& v) {
    return boost::json::string(v.to_iso());
  }
};
