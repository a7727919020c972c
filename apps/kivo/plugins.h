#pragma once

namespace kivo::app {

// Declares every shipped plugin class to the host's registry. Runs once, before serving.
void register_shipped_plugins();

}  // namespace kivo::app
