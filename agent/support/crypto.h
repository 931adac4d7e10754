#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Digests, signatures and random bytes from OpenSSL's libcrypto, which is
// loaded with the first call: the resting agent does not map it. Each call
// throws std::runtime_error ("cannot load libcrypto: ...") when it cannot be
// loaded. Any thread.
namespace pemberlux::support {

// Lower-case hex MD5 of `size` bytes.
std::string md5_hex(const void* data, std::size_t size);

// Fills `out` from OpenSSL's secure generator; false when it has no entropy.
bool random_bytes(std::span<unsigned char> out);

// A SHA-256 digest fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // Lower-case hex of the digest; ends the digest.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Whether `signature` is the Ed25519 signature of `message` under the raw
// 32-byte public key `key`; throws std::runtime_error when `key` is not an
// Ed25519 key or verification is unavailable.
bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message);

}  // namespace pemberlux::support
