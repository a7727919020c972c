#pragma once
// The files the user modified or viewed in the last 24 hours, most recent activity first.
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/services/files.h"
#include "platform/datetime/iso8601.h"

namespace kivo::google_drive::helper {

enum class TimestampField { MODIFIED_BY_ME_TIME, VIEWED_BY_ME_TIME };
std::string_view to_string(TimestampField field);  // "modifiedByMeTime", "viewedByMeTime"

// Two listings (by modifiedByMeTime desc, by viewedByMeTime desc), each read until its first
// file older than the threshold, merged by id (the viewed pass's object wins, the modified
// pass's place stays) and sorted by the later of the two times, stable.
boost::json::array recent_files(services::GoogleDriveFileService& service);
boost::json::array recent_files(services::GoogleDriveFileService& service,
                                kivo::datetime::UtcTime now);

// 24 hours before `now` in UTC: YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00Z, compared as text.
std::string get_yesterday_date(kivo::datetime::UtcTime now);

}  // namespace kivo::google_drive::helper
