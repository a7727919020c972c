#pragma once
// Background tasks for Google Drive operations.
namespace kivo::google_drive::tasks {

// Declares both summary tasks in the global task registry, so every process that loads the
// plugin (kivo serve, kivo worker) knows both.
void register_tasks();

}  // namespace kivo::google_drive::tasks
