#pragma once
// The secrets in the system's per-user protected storage, through QtKeychain: the Secret Service on Linux, the
// Credential Manager on Windows. It never falls back to a file in the clear.
#include <QString>
#include <memory>

#include "core/secret_store.hpp"

namespace tagarel {

std::unique_ptr<SecretStore> makeSecretStore(const QString& service);

}  // namespace tagarel
