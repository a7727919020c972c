#pragma once
// The response records: ApiResponse, ErrorResponse, PaginationMeta.
#include "kivo_server_plugins/handler/response/error.h"
#include "kivo_server_plugins/handler/response/pagination_meta.h"
#include "kivo_server_plugins/handler/response/response.h"
