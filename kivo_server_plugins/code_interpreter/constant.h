#pragma once
// Values shared by the code interpreter's modules.
#include <cstddef>
#include <string>

#include "kivo_server_plugins/common/settings.h"

namespace kivo::code_interpreter {

inline constexpr const char* DATA_FILE_NAME = "data.csv";
inline const std::string DATA_FILE_PATH = std::string("/files/") + DATA_FILE_NAME;
inline constexpr int DEFAULT_TIMEOUT = 30;
inline constexpr const char* DEFAULT_LANGUAGE = "python";
inline constexpr double FILE_WATCHER_POLL_INTERVAL_SECONDS = 0.5;
inline constexpr kivo::common::Setting E2B_API_KEY{"E2B_API_KEY", nullptr, "sandbox API key",
                                                   kivo::common::setting_form::secret};
inline constexpr kivo::common::Setting E2B_DOMAIN{"E2B_DOMAIN", nullptr, "sandbox domain",
                                                  kivo::common::setting_form::host};
inline constexpr kivo::common::Setting E2B_TEMPLATE_PYTHON{
    "E2B_TEMPLATE_PYTHON", nullptr, "sandbox template of Python runs (unset: the default one)"};
inline constexpr const char* E2B_API_KEY_ENV = E2B_API_KEY.name;
inline constexpr const char* E2B_DOMAIN_ENV = E2B_DOMAIN.name;
inline constexpr const char* E2B_TEMPLATE_PYTHON_ENV = E2B_TEMPLATE_PYTHON.name;

// Created files are held whole, as bytes and as Base64: one file and one run are capped.
inline constexpr std::size_t MAX_ARTIFACT_BYTES = std::size_t(25) << 20;
inline constexpr std::size_t MAX_RUN_ARTIFACT_BYTES = std::size_t(100) << 20;

}  // namespace kivo::code_interpreter
