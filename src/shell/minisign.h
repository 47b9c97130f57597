#pragma once
// Checking minisign signatures (Ed25519 over the data, or over its BLAKE2b-512 hash, plus a
// second signature over the trusted comment) with libsodium. Verdicts match `minisign -V`.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane::minisign {

// A public key: its 8-byte key id and the Ed25519 key.
struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// From the text of a public-key file: a comment line, then the base64 key line.
[[nodiscard]] Result<PublicKey, std::string> parse_public_key_file(std::string_view text);
// From the base64 key line alone.
[[nodiscard]] Result<PublicKey, std::string> parse_public_key(std::string_view base64_line);

struct VerifyOptions {
  bool require_prehashed = false;  // refuse legacy signatures over the raw data (`-H`)
};

struct Verified {
  std::string trusted_comment;
  bool prehashed = false;
};

// Checks the text of a .minisig file against `data`: the key id, the data signature and the
// trusted comment's signature. The error says which part failed.
[[nodiscard]] Result<Verified, std::string> verify(const PublicKey& key, std::string_view signature_file,
                                                   std::string_view data, VerifyOptions options = {});

// Standard base64 with padding and no white space; false on anything else.
[[nodiscard]] bool base64_decode(std::string_view text, std::string& out);

}  // namespace orvane::minisign
