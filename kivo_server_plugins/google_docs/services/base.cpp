#include "kivo_server_plugins/google_docs/services/base.h"

namespace kivo::google_docs::services {

GoogleDocsServiceBase::GoogleDocsServiceBase(const kivo::auth::AuthenticationScheme& credentials)
    : GoogleServiceBase(credentials, NAME, VERSION) {}

}  // namespace kivo::google_docs::services
