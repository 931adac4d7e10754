/*
 * Computes MD5 and SHA-256 digests, draws random bytes and verifies Ed25519 signatures with a
 * libcrypto opened at run time. One macro list names the functions needed and is expanded twice,
 * into the fields of a table and into the code that binds them. Calls into the library go through
 * lib(), which fills that table on first use, so any of the operations here can throw when loading
 * fails.
 */
#include "agent/support/crypto.h"

// MD5's own function rather than EVP's: a digest through EVP sets up the
// provider machinery (about 2 MB resident) on the first save, for one fixed
// algorithm.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "agent/support/shared_library.h"

namespace pemberlux::support {
namespace {

// A further libcrypto function needs one more X line here; its field and its binding follow from
// that.
#define PEMBERLUX_LIBCRYPTO_FUNCTIONS \
  X(MD5)                              \
  X(RAND_bytes)                       \
  X(EVP_sha256)                       \
  X(EVP_MD_CTX_new)                   \
  X(EVP_MD_CTX_free)                  \
  X(EVP_DigestInit_ex)                \
  X(EVP_DigestUpdate)                 \
  X(EVP_DigestFinal_ex)               \
  X(EVP_PKEY_new_raw_public_key)      \
  X(EVP_PKEY_free)                    \
  X(EVP_DigestVerifyInit)             \
  X(EVP_DigestVerify)

struct LibCrypto {
// decltype takes the signature from the OpenSSL header without evaluating the name, so no
// link-time reference arises. The :: picks the global function over the field of the same name.
#define X(name) decltype(&::name) name = nullptr;
  PEMBERLUX_LIBCRYPTO_FUNCTIONS
#undef X
};

LibCrypto load_libcrypto() {
  void* handle = open_library("libcrypto.so.3", "libcrypto");
  LibCrypto lib;
// #name turns the list entry into the symbol to look up, such as "RAND_bytes".
#define X(name) bind_symbol(handle, #name, "libcrypto", lib.name);
  PEMBERLUX_LIBCRYPTO_FUNCTIONS
#undef X
  return lib;  // kept loaded for the rest of the process
}

// Loaded on first use; a failed load throws and the next use tries again.
const LibCrypto& lib() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it.
  static const LibCrypto loaded = load_libcrypto();
  return loaded;
}

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

// The deleters use the table as well, since the library's free functions are reachable only
// through it.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { lib().EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { lib().EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_md_ctx() {
  return MdCtx(lib().EVP_MD_CTX_new());
}

}  // namespace

std::string md5_hex(const void* data, std::size_t size) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  // Fills 16 bytes, which hex_of turns into 32 characters.
  lib().MD5(static_cast<const unsigned char*>(data), size, digest);
  return hex_of(digest, sizeof digest);
}

bool random_bytes(std::span<unsigned char> out) {
  // RAND_bytes returns 1 only on success; on false the buffer must not be used as random data.
  return lib().RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

struct Sha256::Context {
  MdCtx ctx;
};

Sha256::Sha256() : context_(std::make_unique<Context>(Context{new_md_ctx()})) {
  if (!context_->ctx ||
      lib().EVP_DigestInit_ex(context_->ctx.get(), lib().EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}

// Defined here, where Context is complete, as destroying the unique_ptr to it requires.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  lib().EVP_DigestUpdate(context_->ctx.get(), data, size);
}

// Finishes the digest, after which the context takes no more data: call it once, after the last
// update.
std::string Sha256::hex() {
  // Sized for the largest digest OpenSSL has; length comes back as 32 for SHA-256, giving 64
  // characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  lib().EVP_DigestFinal_ex(context_->ctx.get(), digest, &length);
  return hex_of(digest, length);
}

// Throws when the key or the verifier cannot be set up, and returns false when the signature does
// not verify. The key is the raw 32 bytes, not PEM or DER.
bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(lib().EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) throw std::runtime_error("the public key is not an Ed25519 key");
  MdCtx ctx = new_md_ctx();
  // The digest argument is null because Ed25519 does its own hashing; it also needs the whole
  // message in one call, hence no update step.
  if (!ctx || lib().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    throw std::runtime_error("Ed25519 verification unavailable");
  }
  // Compared with 1 because OpenSSL reports some errors as negative values, which would otherwise
  // count as true.
  return lib().EVP_DigestVerify(
             ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace pemberlux::support
