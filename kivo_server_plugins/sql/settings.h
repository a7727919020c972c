// The SQL plugin's settings.
#pragma once

#include "platform/kivo_core/config.h"

namespace kivo::sql {

// Sets the caps of query results (SQL_MAX_RESULT_ROWS, SQL_MAX_RESULT_BYTES) for the
// queries that follow; unset settings, or no `config`, give the defaults. Throws
// std::invalid_argument naming a setting that is not a positive number.
void apply_query_settings(const kivo_core::ConfigService* config);

}  // namespace kivo::sql
