// Verifying a 200 MiB pre-hashed release package (BLAKE2b-512, then Ed25519
// over the hash and over the trusted comment), from memory and from a file:
// an update runs as a task of the shell and must not hold a worker for long.

#include <benchmark/benchmark.h>

#include "aims.hpp"
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "brastelline_desktop/updates/minisign.hpp"

namespace {

namespace ms = brastelline_desktop::minisign;
// 209,715,200 bytes, which still fits the 32-bit unsigned arithmetic of the product.
constexpr std::size_t package_bytes = 200u * 1024 * 1024;

// Signs in one call with a null digest, because Ed25519 does its own hashing and takes no separate
// one. len goes in as the buffer's size and comes out as the signature's length.
std::string sign_bytes(EVP_PKEY* key, std::string_view message) {
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

struct SignedPackage {
  std::string data;
  ms::PublicKey key;
  ms::Signature signature;
  std::filesystem::path file;

  // Builds the package in dependency order: the data, its hash, the signature over the hash, then
  // the global signature over that signature and the comment.
  SignedPackage() : data(package_bytes, '\0') {
    // One byte in each 4 KiB block gets the low eight bits of the block's number: offset 4096
    // holds 1, and offset 1,048,576 (block 256) is back at 0.
    for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &pkey);
    EVP_PKEY_CTX_free(kctx);
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(pkey, key.key.data(), &len);
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    signature.key_id = key.key_id;
    signature.prehashed = true;
    unsigned char hash[64];
    unsigned int hash_len = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    EVP_Digest(data.data(), data.size(), hash, &hash_len, md, nullptr);
    EVP_MD_free(md);
    const std::string sig = sign_bytes(pkey, std::string_view(reinterpret_cast<char*>(hash), hash_len));
    std::copy(sig.begin(), sig.end(), signature.signature.begin());
    signature.trusted_comment = "timestamp:1797549155\tfile:brastelline-desktop.tar.gz\thashed";
    // The global signature covers the raw signature bytes followed directly by the comment, so the
    // comment must be final by here; a later change to either would make verification fail.
    const std::string global = sig + signature.trusted_comment;
    const std::string gsig = sign_bytes(pkey, global);
    std::copy(gsig.begin(), gsig.end(), signature.global_signature.begin());
    EVP_PKEY_free(pkey);
    file = std::filesystem::temp_directory_path() / ("bx-update-bench-" + std::to_string(::getpid()) + ".bin");
    // The temporary stream closes at the end of this statement, so its buffer is flushed before a
    // benchmark opens the file.
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ~SignedPackage() { std::filesystem::remove(file); }
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops so
// that key generation, hashing and writing are not measured.
SignedPackage& package() {
  static SignedPackage p;
  return p;
}

void BM_VerifyPrehashed200MiB(benchmark::State& state) {
  auto& p = package();
  for (auto _ : state) {
    auto ok = ms::verify(p.key, p.signature, p.data);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  // Lets the library report throughput: 5 iterations count as 1,048,576,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_bytes));
}
BENCHMARK(BM_VerifyPrehashed200MiB)->Unit(benchmark::kMillisecond);

void BM_VerifyPrehashedFile200MiB(benchmark::State& state) {
  auto& p = package();
  for (auto _ : state) {
    auto ok = ms::verify_file(p.key, p.signature, p.file);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_bytes));
}
BENCHMARK(BM_VerifyPrehashedFile200MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// Aims: An update must not hold a worker for long: 200 MiB verified within 2 s.
BX_AIM({"BM_VerifyPrehashed200MiB", "real_time", "<=", 2000, "ms"});
// Wall-clock time, so waiting for the disk counts towards the limit too.
BX_AIM({"BM_VerifyPrehashedFile200MiB", "real_time", "<=", 2000, "ms"});
