#pragma once

namespace kivo::app {

// Declares every shipped plugin class to the host's registry. Runs once, before serving.
void register_shipped_plugins();
// Declares the plugins made from outside configuration (ACI.dev apps). Runs once, after
// register_shipped_plugins().
void register_generated_plugins();

}  // namespace kivo::app
