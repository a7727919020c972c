/*
 * Passes plugin start-up on to the two summary tasks, each of which declares itself in the global
 * task registry.
 */
#include "kivo_server_plugins/google_drive/tasks/tasks.h"

#include "kivo_server_plugins/google_drive/tasks/summarize_all_files_by_type_task.h"
#include "kivo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"

namespace kivo::google_drive::tasks {

void register_tasks() {
  register_summarize_folder_files_by_type_task();
  register_summarize_all_files_by_type_task();
}

}  // namespace kivo::google_drive::tasks
