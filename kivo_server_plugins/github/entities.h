// The GitHub REST records: commits, contributors, issues, releases and users.
#pragma once

#include "kivo_server_plugins/github/entities/commit.h"
#include "kivo_server_plugins/github/entities/contributor.h"
#include "kivo_server_plugins/github/entities/issue.h"
#include "kivo_server_plugins/github/entities/release.h"
#include "kivo_server_plugins/github/entities/user.h"
