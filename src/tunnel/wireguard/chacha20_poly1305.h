// ChaCha20-Poly1305 (RFC 8439) for CPUs with AVX-512: ChaCha20 eight or
// sixteen blocks at a time in vector registers; Poly1305 eight blocks at a
// time with the 52-bit multiplies of AVX-512 IFMA where the CPU has them,
// else one block at a time in 64-bit limbs. It keeps no state between
// messages, so one key serves any number of threads.
//
//   if (fast_aead_available()) {
//     fast_aead_seal(key, nonce, aad, plaintext, out);   // plaintext.size() + 16 bytes
//     bool good = fast_aead_open(key, nonce, aad, sealed, out);
//   }
//
// It exists for the tunnel's per-packet path: OpenSSL's EVP interface
// spends about half a microsecond per message on parameter handling, as
// much as the cipher work of a full-sized packet (1,420 bytes: 0.7 us here
// against 1.2 us through EVP on the machine it was measured on). On CPUs
// without AVX-512, AeadContext uses OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::wireguard {

// True when this CPU (and the OS, for the wide registers) runs the code below.
bool fast_aead_available();

// Writes plaintext.size() + 16 bytes; `out` may equal plaintext.data().
void fast_aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                    std::uint8_t* out);
// Checks the tag before anything is written: false (and `out` untouched)
// when it does not verify. Otherwise writes sealed.size() - 16 bytes;
// `out` may equal sealed.data().
bool fast_aead_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed, std::uint8_t* out);

// Poly1305 of `message` padded with zeros to whole 16-byte blocks (plain
// Poly1305 when its size is a multiple of 16), as the AEAD above runs it.
void poly1305_padded(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                     std::uint8_t* tag);

}  // namespace quorvel::wireguard
