// libFuzzer target: our ChaCha20-Poly1305 against OpenSSL's on the same key,
// nonce, AAD and text, and our Poly1305 against OpenSSL's on whole blocks;
// any difference, a sealed message that does not open, or a changed one that
// does, aborts. Does nothing on a CPU without AVX-512.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/wireguard/chacha20_poly1305.h"
#include "tunnel/wireguard/testing/openssl_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::wireguard;
  using reference::Bytes;
  if (!fast_aead_available() || size < 45) return 0;
  std::uint8_t key[32], nonce[12];
  std::memcpy(key, data, 32);
  std::memcpy(nonce, data + 32, 12);
  const std::size_t aad_size = std::min<std::size_t>(data[44] % 64, size - 45);
  const Bytes aad(data + 45, data + 45 + aad_size);
  const Bytes text(data + 45 + aad_size, data + size);

  const Bytes expected = reference::openssl_seal(key, nonce, aad, text);
  Bytes sealed(text.size() + 16);
  fast_aead_seal(key, nonce, aad, text, sealed.data());
  if (sealed != expected) std::abort();
  Bytes opened(text.size());
  if (!fast_aead_open(key, nonce, aad, sealed, opened.data()) || opened != text) std::abort();
  sealed[data[44] % sealed.size()] ^= 0x80;
  if (fast_aead_open(key, nonce, aad, sealed, opened.data())) std::abort();

  Bytes whole(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 16 * 16));
  std::uint8_t ours[16];
  poly1305_padded(key, whole, ours);
  if (std::memcmp(ours, reference::openssl_poly1305(key, whole).data(), 16) != 0) std::abort();
  return 0;
}
