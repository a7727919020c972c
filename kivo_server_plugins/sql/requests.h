// The request records of the SQL plugin.
#pragma once

#include "kivo_server_plugins/sql/requests/query.h"
