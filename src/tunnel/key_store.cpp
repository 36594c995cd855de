/*
 * Loads the client's WireGuard private key from a credential store, or draws a fresh random one
 * and stores it when the entry is empty, and returns it with its base64 public key. Stored text
 * goes through the util base64 decoder; when that fails, base64_decode_error supplies the reason
 * for the error message. Copies of the raw key and of its text are wiped with OPENSSL_cleanse once
 * they are no longer needed.
 */
#include "tunnel/key_store.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "backend/credentials.h"
#include "tunnel/wireguard/tunnel.h"
#include "util/base64.h"

namespace quorvel::tunnel {
namespace {

// Position in the standard base64 alphabet, e.g. 'a' gives 26 and '9' gives 61; '=', '-', '_' and
// whitespace give -1.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Wipes a text that held the key (its base64 form) when it goes.
struct TextWipe {
  // A reference, so the wipe clears the caller's string in place; the guard must not outlive that
  // string.
  std::string& text;
  ~TextWipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

WgKeyPair pair_of(const wireguard::Key& private_key) {
  WgKeyPair pair;
  pair.private_key = private_key;
  // The pair keeps its own copy of the key, so the caller still has to wipe `private_key`.
  const wireguard::Key public_key = wireguard::public_key_from_private(private_key);
  pair.public_key = base64_encode(public_key);
  return pair;
}

}  // namespace

// Checks run in a fixed order: symbols, then length, then stray bits, then the decoder. For
// "AB===" the loop strips only two '=' (data_end stops at 3), so the third '=' is reported as an
// invalid symbol at offset 2.
std::string base64_decode_error(std::string_view text) {
  // Padding may only close the text: at most two "=", nothing after them.
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=' && text.size() - data_end < 2) --data_end;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (symbol_value(c) < 0 && !(c == '=' && i >= data_end)) {
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(c)), i);
    }
  }
  if (text.size() % 4 != 0) return "Invalid input length.";
  const std::size_t pad = text.size() - data_end;
  if (pad > 0) {
    // The last data symbol may carry no bits beyond the encoded bytes.
    const int last = symbol_value(text[data_end - 1]);
    // One '=' leaves 2 unused low bits in the last data symbol and two leave 4; for "AAB=", 'B' is
    // 1 and 1 & 0x03 is nonzero.
    const int unused_mask = pad == 2 ? 0x0f : 0x03;
    if ((last & unused_mask) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.",
                         static_cast<unsigned>(static_cast<unsigned char>(text[data_end - 1])), data_end - 1);
    }
  }
  // Any text the decoder still rejects after the checks above is blamed on its padding.
  if (!base64_decode(text)) return "Invalid padding.";
  return {};
}

Result<WgKeyPair> get_or_create_wg_private_key(platform::CredentialStore& store) {
  auto stored = backend::keychain_get(store, backend::kWireguardKeyEntry);
  // Store errors go back as they came, and no key is created.
  if (!stored) return std::move(stored).error();

  if (!*stored) {
    wireguard::Key private_key{};
    if (RAND_bytes(private_key.data(), static_cast<int>(private_key.size())) != 1) {
      return AppError::other("Failed to generate WG private key");
    }
    // The pair is derived before `private_key` is wiped at the next steps.
    WgKeyPair pair = pair_of(private_key);
    std::string text = base64_encode(private_key);
    TextWipe wipe_text{text};
    OPENSSL_cleanse(private_key.data(), private_key.size());
    // On a failed write no key is returned, so a key that was never stored is never used; the next
    // call draws a new one.
    if (auto written = backend::keychain_set(store, backend::kWireguardKeyEntry, text); !written) {
      OPENSSL_cleanse(pair.private_key.data(), pair.private_key.size());
      return std::move(written).error();
    }
    return pair;
  }

  // The guard wipes the store's returned copy on each exit below.
  std::string& text = **stored;
  TextWipe wipe_text{text};
  auto bytes = base64_decode(text);
  if (!bytes) {
    std::string why = base64_decode_error(text);
    // Fallback for text the decoder rejects but base64_decode_error finds no fault in.
    if (why.empty()) why = "Invalid input.";
    return AppError::other(fmt::format("Invalid stored WG key: {}", why));
  }
  // The 32 bytes are used as stored, without clamping.
  if (bytes->size() != 32) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return AppError::other("Stored WG key is not 32 bytes");
  }
  wireguard::Key private_key{};
  std::copy(bytes->begin(), bytes->end(), private_key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  WgKeyPair pair = pair_of(private_key);
  OPENSSL_cleanse(private_key.data(), private_key.size());
  return pair;
}

Result<WgKeyPair> get_or_create_wg_private_key() {
  return get_or_create_wg_private_key(backend::default_credential_store());
}

}  // namespace quorvel::tunnel
