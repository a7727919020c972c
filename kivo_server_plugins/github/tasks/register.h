// Registers the GitHub background tasks in the process-wide task table (web and worker alike).
#pragma once

namespace kivo::github {

void register_github_tasks();

}  // namespace kivo::github
