#pragma once
// Minisign public keys and signatures, verified with OpenSSL: a signature of
// kind "ED" signs the BLAKE2b-512 hash of the file (read in pieces), one of
// kind "Ed" the file itself; the global signature signs the signature
// followed by the trusted comment. Pure functions; any thread may call them.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": over the BLAKE2b-512 hash; "Ed": over the file
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The key of a public-key file: its untrusted comment line, then the Base64 of
// "Ed", the key id and the Ed25519 key. The key line alone is read as well.
core_wasm::Result<PublicKey> read_public_key(std::string_view file_text);
// The key of a public-key file given as the Base64 text of the whole file.
core_wasm::Result<PublicKey> read_public_key_base64(std::string_view base64_text);
// A signature file: untrusted comment, signature line, trusted comment, global signature.
core_wasm::Result<Signature> read_signature(std::string_view file_text);

// The key id as minisign writes it: 16 upper-case hex digits of the id read
// as a little-endian number.
std::string key_id_text(const KeyId& id);

// Whether the signature (and its trusted comment) was made by the key over
// these bytes; the error says which check failed.
core_wasm::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);
// The same over a file's bytes: a pre-hashed signature reads the file in
// pieces, a legacy one maps it whole.
core_wasm::Result<void> verify_file(const PublicKey& key, const Signature& signature,
                                    const std::filesystem::path& file);

}  // namespace brastelline_desktop::minisign
