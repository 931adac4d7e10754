/*
 * Hashes a file and checks Ed25519 signatures given as Base64 text. The two proofs are separate
 * calls: verify_ed25519 sees only the message it is passed, so the caller has to tie that text to
 * the digest from sha256_file. Malformed Base64 comes back as an empty optional, which
 * verify_ed25519 turns into an exception naming the key or the signature.
 */
#include "agent/install/verify.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "agent/support/crypto.h"

namespace pemberlux::install::detail {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

// '=' gives -1 too, so padding anywhere but the end makes the decoder reject the text.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  support::Sha256 digest;
  std::vector<char> chunk(65536);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // A short last read fails the stream but still delivers bytes: 70000 bytes arrive as 65536,
    // then 4464.
    if (in.gcount() > 0) digest.update(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  // The loop also ends at a normal end of file; only bad() marks a read error.
  if (in.bad()) fail("cannot read " + path.string());
  return digest.hex();
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be padded: "TQ==" has pad 2 and gives the single byte 'M'.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned int bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : base64_value(text[i + k]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<unsigned int>(v);
    }
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

void verify_ed25519(std::string_view public_key_b64, std::string_view signature_b64,
                    std::string_view message) {
  if (public_key_b64.empty()) fail("no public key");
  if (signature_b64.empty()) fail("no signature");
  auto key = base64_decode(public_key_b64);
  if (!key) fail("the public key is not Base64");
  if (key->size() != 32)
    fail("the public key has " + std::to_string(key->size()) + " bytes, not 32");
  auto signature = base64_decode(signature_b64);
  if (!signature) fail("the signature is not Base64");
  if (!support::ed25519_verify(*key, *signature, message)) {
    fail("the signature does not match");
  }
}

}  // namespace pemberlux::install::detail
