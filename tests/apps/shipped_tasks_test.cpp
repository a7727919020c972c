// Every task the server ships acknowledges its message after its run: a worker killed in the
// middle of one leaves it pending, and the next worker runs it again.
#include <gtest/gtest.h>

#include "apps/kivo/plugins.h"
#include "kivo_server_plugins/background_task/utils.h"
#include "platform/taskq/task.h"

namespace {

TEST(ShippedTasks, EveryKindIsAcknowledgedAfterItsRun) {
  kivo::app::register_shipped_plugins();
  auto& registry = kivo::taskq::TaskRegistry::global();
  const auto names = registry.names();
  // Searches, summaries, pull-request commits, project items, label statistics, deliveries.
  EXPECT_GE(names.size(), 6u);
  for (const auto& name : names) {
    const auto options = kivo::taskq::resolve_options(registry.lookup(name)->options,
                                                      kivo::background_task::task_defaults());
    EXPECT_TRUE(options.acks_late) << name;
  }
}

}  // namespace
