/*
 * Parses minisign public keys and signature files and checks them against data with libsodium.
 * Text is cut into lines, the base64 lines are decoded to fixed-size binary records, and fields
 * are taken from those by offset. verify settles format, algorithm and key id before it does any
 * signature arithmetic, then checks the data signature and finally the signature over the trusted
 * comment. The comment is handed to the caller only after both signatures hold.
 */
#include "shell/minisign.h"

#include <fmt/core.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace orvane::minisign {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// "Ed" marks a signature over the raw data and "ED" one over its hash. Key lines carry "Ed" in
// either case, so parse_public_key accepts only that.
constexpr std::string_view ALG_LEGACY = "Ed";
constexpr std::string_view ALG_PREHASHED = "ED";
constexpr size_t ALG_BYTES = 2, KEY_ID_BYTES = 8;
// Layout of the decoded key line: algorithm, key id, key, so 2 + 8 + 32 = 42 bytes. A signature
// line has the 64-byte signature in the last place: 2 + 8 + 64 = 74.
constexpr size_t KEY_LINE_BYTES = ALG_BYTES + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES;
constexpr size_t SIG_LINE_BYTES = ALG_BYTES + KEY_ID_BYTES + crypto_sign_BYTES;

// sodium_init returns 0 on success, 1 if it already ran and -1 on failure. The static runs it
// once, even with several threads, and keeps the outcome for later calls.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The file's lines without their line ends (LF or CRLF).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The key id as the key files' comments show it: a little-endian number in upper-case hex.
std::string key_id_text(const uint8_t* id) {
  uint64_t n = 0;
  // Starts from the last byte, the most significant one. An id of 34 12 followed by six zero bytes
  // becomes 1234, without leading zeros.
  for (int i = int(KEY_ID_BYTES) - 1; i >= 0; --i) n = n << 8 | id[i];
  return fmt::format("{:X}", n);
}

}  // namespace

bool base64_decode(std::string_view text, std::string& out) {
  // Room for the largest result: 56 characters give 56 / 4 * 3 + 3 = 45 bytes, enough for the 42
  // of a key line. The resize below cuts it to the real length, so `out` is meaningful only on
  // success.
  out.assign(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, so white space ends the decoding. Because `end` is passed,
  // libsodium does not report an early stop as an error; comparing `end` with the end of the text
  // catches it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  out.resize(len);
  return true;
}

Result<PublicKey, std::string> parse_public_key(std::string_view base64_line) {
  std::string raw;
  // The exact length check comes before any offset is used, so the copies below stay inside `raw`.
  if (!base64_decode(base64_line, raw) || raw.size() != KEY_LINE_BYTES)
    return fail(std::string("the public key is not a valid minisign key"));
  if (std::string_view(raw).substr(0, ALG_BYTES) != ALG_LEGACY)
    return fail(std::string("the public key has an unsupported signature algorithm"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + ALG_BYTES, KEY_ID_BYTES);
  std::memcpy(key.key.data(), raw.data() + ALG_BYTES + KEY_ID_BYTES, key.key.size());
  return key;
}

Result<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto lines = split_lines(text);
  // The first line is a comment of any form; the key is the second.
  if (lines.size() < 2) return fail(std::string("the public key file has no key line"));
  return parse_public_key(lines[1]);
}

Result<Verified, std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view data,
                                     VerifyOptions options) {
  if (!sodium_ready()) return fail(std::string("the signature library could not be initialised"));
  auto lines = split_lines(signature_file);
  // Line order: untrusted comment, data signature, trusted comment, comment signature. The size
  // test comes first because the others index into the list.
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
    return fail(std::string("the signature is not in minisign format"));

  std::string sig_line, global_sig;
  if (!base64_decode(lines[1], sig_line) || sig_line.size() != SIG_LINE_BYTES)
    return fail(std::string("the signature is not in minisign format"));
  if (!base64_decode(lines[3], global_sig) || global_sig.size() != crypto_sign_BYTES)
    return fail(std::string("the trusted comment's signature is not in minisign format"));

  std::string_view alg = std::string_view(sig_line).substr(0, ALG_BYTES);
  bool prehashed = alg == ALG_PREHASHED;
  // An unknown marker is refused here, so below this line "not prehashed" means legacy.
  if (!prehashed && alg != ALG_LEGACY) return fail(std::string("the signature has an unsupported algorithm"));
  if (!prehashed && options.require_prehashed)
    return fail(std::string("the signature is a legacy one over the raw data, and a prehashed one is required"));

  const auto* sig_id = reinterpret_cast<const uint8_t*>(sig_line.data() + ALG_BYTES);
  // The id only tells which key was meant, and comparing it first gives a more useful error than a
  // failed signature. Anyone can write an id, so the signature check still decides.
  if (std::memcmp(sig_id, key.key_id.data(), KEY_ID_BYTES) != 0)
    return fail("the signature was made with key " + key_id_text(sig_id) + ", not with the trusted key " +
                key_id_text(key.key_id.data()));

  const auto* sig = reinterpret_cast<const unsigned char*>(sig_line.data() + ALG_BYTES + KEY_ID_BYTES);
  int rc;
  if (prehashed) {
    // The full 64 bytes are needed: BLAKE2b takes the output length into its computation, so a
    // shorter hash would not be a prefix of this one.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    rc = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key.data());
  }
  if (rc != 0) return fail(std::string("the signature does not match the data"));

  // The trusted comment is signed together with the data signature.
  std::string_view comment = lines[2].substr(TRUSTED_PREFIX.size());
  // Built with an explicit length because the signature is binary and may contain zero bytes.
  // Putting it before the comment ties the comment to this one signature, so it cannot be moved to
  // another.
  std::string signed_comment(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global_sig.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail(std::string("the trusted comment's signature does not match"));
  return Verified{std::string(comment), prehashed};
}

}  // namespace orvane::minisign
