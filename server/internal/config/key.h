// The server's Ed25519 identity key.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace kavrin::config {

// The 64-byte private key (the seed followed by the public key) of a 32-byte
// Ed25519 seed.
base::Result<base::SecretBytes> privateKeyFromSeed(base::ByteView seed);

}  // namespace kavrin::config
