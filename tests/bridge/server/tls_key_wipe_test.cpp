// The private key of the local TLS pair leaves no copy behind in memory that
// goes back to the heap: neither its PEM text nor its DER. This test program
// replaces the global operator new and delete so that, while armed, every
// block given back is copied aside first; after the set-up step the copies
// are searched for the key that is now on disk.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/test/cert_builder.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace {

// Each block carries its size in front, so that every form of delete knows it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<bool> g_armed{false};
std::mutex g_freed_mu;
struct FreedBlock {
  unsigned char* bytes;
  std::size_t size;
  FreedBlock* next;
};
FreedBlock* g_freed = nullptr;  // kept with malloc, outside operator new

void* allocate(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  return p + kHeader;
}

void release(void* user) noexcept {
  if (user == nullptr) return;
  auto* p = static_cast<unsigned char*>(user) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  if (g_armed.load() && n > 0) {
    auto* block = static_cast<FreedBlock*>(std::malloc(sizeof(FreedBlock)));
    auto* copy = static_cast<unsigned char*>(std::malloc(n));
    if (block != nullptr && copy != nullptr) {
      std::memcpy(copy, user, n);
      std::lock_guard<std::mutex> lk(g_freed_mu);
      *block = FreedBlock{copy, n, g_freed};
      g_freed = block;
    } else {
      std::free(block);
      std::free(copy);
    }
  }
  std::free(p);
}

void drop_freed() {
  std::lock_guard<std::mutex> lk(g_freed_mu);
  while (g_freed != nullptr) {
    FreedBlock* next = g_freed->next;
    std::free(g_freed->bytes);
    std::free(g_freed);
    g_freed = next;
  }
}

std::size_t freed_blocks_holding(const std::vector<std::string>& needles) {
  std::lock_guard<std::mutex> lk(g_freed_mu);
  std::size_t found = 0;
  for (FreedBlock* b = g_freed; b != nullptr; b = b->next) {
    for (const std::string& needle : needles) {
      if (!needle.empty() && ::memmem(b->bytes, b->size, needle.data(), needle.size()) != nullptr) {
        ++found;
        break;
      }
    }
  }
  return found;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using namespace ravlek::bridge;
namespace fs = std::filesystem;

// What identifies the key of key.pem: each full base64 line of its PEM text
// and its private scalar. Read after the run, with the recording off.
std::vector<std::string> key_needles(const fs::path& key_pem) {
  const std::string text = ravlek::test::read_file(key_pem);
  std::vector<std::string> needles;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() == 64) needles.push_back(line);
    start = end + 1;
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  BIGNUM* priv = nullptr;
  if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1) {
    std::string scalar(static_cast<std::size_t>(BN_num_bytes(priv)), '\0');
    BN_bn2bin(priv, reinterpret_cast<unsigned char*>(scalar.data()));
    needles.push_back(scalar);
  }
  BN_clear_free(priv);
  EVP_PKEY_free(key);
  return needles;
}

TEST(TlsKeyWipe, NoFreedBlockHoldsTheKeyAfterSetUp) {
  struct Row {
    const char* name;
    bool pair_on_disk;
  };
  const Row rows[] = {{"pair read from disk", true}, {"pair generated", false}};
  for (const Row& r : rows) {
    ravlek::test::TempDir dir;
    if (r.pair_on_disk) {
      const ravlek::test::TestKey key = ravlek::test::TestKey::ec("P-256");
      const auto cert = ravlek::test::CertBuilder().subject("CN", "localhost").key(key).build();
      ravlek::test::write_file(dir / "cert.pem", cert.pem());
      ravlek::test::write_file(dir / "key.pem", key.private_pem());
    }
    drop_freed();
    g_armed = true;
    {
      auto material = ensure_cert(dir.path());
      ASSERT_TRUE(material) << r.name << ": " << display(material.error());
      EXPECT_FALSE(material->key.empty()) << r.name;
    }
    g_armed = false;
    const auto needles = key_needles(dir / "key.pem");
    ASSERT_GE(needles.size(), 2u) << r.name;
    EXPECT_EQ(freed_blocks_holding(needles), 0u) << r.name;
    drop_freed();
  }
}

}  // namespace
