/*
 * Reads minisign public keys and signature files, and checks Ed25519 signatures over data in
 * memory or over a file on disk. The readers turn text into fixed-size key and signature values,
 * and both verify functions take those values, so parsing comes first. Each verification compares
 * key ids, then forms the signed message, which is either the BLAKE2b-512 hash or the content
 * itself. It ends in one shared step that checks the signature of that message and then the
 * signature that covers the trusted comment. Failures come back as error results with a text.
 */
#include "brastelline_desktop/updates/minisign.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/keyed_hash.hpp"

namespace brastelline_desktop::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The lines of a file, without their "\r\n" or "\n" ends.
std::vector<std::string_view> minisign_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line end adds no
  // empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Trailing blanks are dropped before decoding; none means the line did not decode.
std::optional<std::string> minisign_base64(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return bx_player::base64_decode(line);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// `sig` must point to 64 bytes. A failure to set up OpenSSL also counts as a mismatch, so the
// caller gets true only for a verified signature.
bool ed25519_verify(const PublicKey& key, const unsigned char* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes internally. It also works in one shot, so the whole
  // message must be addressable at once.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// BLAKE2b-512 over pieces handed in.
class Blake2b {
 public:
  Blake2b() : md_(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr)), ctx_(EVP_MD_CTX_new()) {
    ok_ = md_ && ctx_ && EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) == 1;
  }
  // After one failed step `ok_` stays false and later pieces are skipped, so callers need to check
  // only the result of finish().
  void update(const void* data, std::size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  std::optional<std::string> finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1 || n != 64) return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD, MdFree> md_;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  bool ok_ = false;
};

// Runs before any data is read or hashed, so a wrong key is reported as such and not as a damaged
// package. Equal ids prove nothing by themselves; the signatures decide.
core_wasm::Result<void> check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id)
    return core_wasm::Error{"the signature was made with another key (key id " + key_id_text(signature.key_id) +
                            ", not " + key_id_text(key.key_id) + ")"};
  return {};
}

// The signature over the signed message (the hash or the file), then the global signature.
core_wasm::Result<void> check_signatures(const PublicKey& key, const Signature& signature, std::string_view signed_message) {
  if (!ed25519_verify(key, signature.signature.data(), signed_message))
    return core_wasm::Error{"the signature does not match the package"};
  // The global signature covers the 64 raw signature bytes followed by the comment text, which
  // ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature.data(), global))
    return core_wasm::Error{"the signature of the trusted comment does not match"};
  return {};
}

}  // namespace

core_wasm::Result<PublicKey> read_public_key(std::string_view file_text) {
  auto lines = minisign_lines(file_text);
  std::string_view key_line;
  // Accepts the comment line with the key line below it, or the key line alone. Lines after the
  // second are ignored.
  if (lines.size() >= 2 && lines[0].starts_with(untrusted_prefix)) key_line = lines[1];
  else if (lines.size() == 1) key_line = lines[0];
  else return core_wasm::Error{"not a minisign public key file"};
  auto bytes = minisign_base64(key_line);
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2 and 10
  // below.
  if (!bytes || bytes->size() != 42) return core_wasm::Error{"the public key line is not a minisign key"};
  if (bytes->compare(0, 2, "Ed") != 0) return core_wasm::Error{"the public key is not an Ed25519 minisign key"};
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

// Here the whole key file is wrapped in Base64, so the key line inside it is decoded a second
// time.
core_wasm::Result<PublicKey> read_public_key_base64(std::string_view base64_text) {
  auto file = minisign_base64(base64_text);
  if (!file) return core_wasm::Error{"the public key is not Base64"};
  return read_public_key(*file);
}

core_wasm::Result<Signature> read_signature(std::string_view file_text) {
  auto lines = minisign_lines(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The order is fixed: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return core_wasm::Error{"not a minisign signature file"};
  auto sig = minisign_base64(lines[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return core_wasm::Error{"the signature line is not a minisign signature"};
  Signature out;
  // Case matters: "ED" signs the BLAKE2b-512 hash of the content, "Ed" the content itself.
  if (sig->compare(0, 2, "ED") == 0) out.prehashed = true;
  else if (sig->compare(0, 2, "Ed") == 0) out.prehashed = false;
  else return core_wasm::Error{"unknown signature algorithm"};
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Kept without its prefix but otherwise untrimmed, since these exact bytes are part of the
  // globally signed message.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = minisign_base64(lines[3]);
  if (!global || global->size() != 64) return core_wasm::Error{"the global signature is not a minisign signature"};
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

// Id bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
std::string key_id_text(const KeyId& id) {
  // The id is stored little-endian and shown most significant byte first.
  const std::string reversed(id.rbegin(), id.rend());
  return bx_player::hex_upper(reversed);
}

core_wasm::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (auto same = check_key_id(key, signature); !same) return same;
  if (!signature.prehashed) return check_signatures(key, signature, data);
  Blake2b hash;
  hash.update(data.data(), data.size());
  auto digest = hash.finish();
  if (!digest) return core_wasm::Error{"BLAKE2b-512 is not available"};
  return check_signatures(key, signature, *digest);
}

// Gives the same checks as verify() without copying the whole file into memory: a prehashed
// signature is read in 1 MiB pieces, a plain one is checked over a mapping.
core_wasm::Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  if (auto same = check_key_id(key, signature); !same) return same;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core_wasm::Error{"cannot read the package: " + std::string(std::strerror(errno))};
  // Closes the descriptor on every return below.
  struct FdClose {
    int fd;
    ~FdClose() { ::close(fd); }
  } closer{fd};
  if (signature.prehashed) {
    Blake2b hash;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      // A read interrupted by a signal is repeated; nothing was consumed.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return core_wasm::Error{"cannot read the package: " + std::string(std::strerror(errno))};
      if (got == 0) break;
      hash.update(buffer.data(), static_cast<std::size_t>(got));
    }
    auto digest = hash.finish();
    if (!digest) return core_wasm::Error{"BLAKE2b-512 is not available"};
    return check_signatures(key, signature, *digest);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core_wasm::Error{"cannot read the package: " + std::string(std::strerror(errno))};
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file is checked as an empty message.
  if (size == 0) return check_signatures(key, signature, std::string_view());
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return core_wasm::Error{"cannot read the package: " + std::string(std::strerror(errno))};
  // The check must finish before the unmapping, because the message view points into the mapped
  // pages.
  auto result = check_signatures(key, signature, std::string_view(static_cast<const char*>(mapped), size));
  ::munmap(mapped, size);
  return result;
}

}  // namespace brastelline_desktop::minisign
