#pragma once
// The settings the host itself reads: its store, cache, keys and tokens.
#include "platform/kivo_core/config.h"

namespace kivo_core {

extern const Setting DATABASE_URL;
extern const Setting DATABASE_POOL_SIZE;
extern const Setting CACHE_URL;
extern const Setting ENCRYPTION_KEY;
extern const Setting TOKEN_SECRET;
extern const Setting TOKEN_TTL_SECONDS;
extern const Setting CREDENTIAL_CACHE_SECONDS;
// The master keys (kivo_core::master_keys); listed with the settings of the inbound key check.
extern const Setting WHITELISTED_KEYS;

SettingList host_settings();

}  // namespace kivo_core
