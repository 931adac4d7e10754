#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Proof of a downloaded package: its SHA-256, and an Ed25519 signature over
// that checksum's text made with the release key. Any thread.
namespace pemberlux::install::detail {

// Lower-case hex SHA-256 of a file, read in 65536-byte chunks. Throws.
std::string sha256_file(const std::filesystem::path& path);
// Strict standard Base64 (padding required); nothing when malformed.
std::optional<std::string> base64_decode(std::string_view text);
// Verifies `signature_b64` over `message` with the Base64 Ed25519 key;
// throws std::runtime_error saying why it does not hold.
void verify_ed25519(std::string_view public_key_b64, std::string_view signature_b64,
                    std::string_view message);

}  // namespace pemberlux::install::detail
