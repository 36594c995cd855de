/*
 * Turns the store's UTF-8 service, entry and secret into the generic credential that CredentialApi
 * reads and writes, and maps the API's errors back to AppError. Every public call first runs
 * validate_entry, then builds the target name "<entry>.<service>" with credential_target_name, and
 * only then calls the API. set stores the secret as UTF-16LE bytes, and get decodes those bytes
 * back to UTF-8. Both converters are strict and return nullopt on ill-formed input, so no text is
 * altered on the way. A not-found code from the API becomes an absent secret or false rather than
 * an error.
 */
#include "platform/windows/credential_store_windows.h"

namespace quorvel::platform::windows {
namespace {

AppError api_failure(const CredentialApiError& e) {
  // Uses the API's message when present, else the numeric code: code 1312 with no text gives
  // "Windows error 1312".
  return AppError::keychain(e.message.empty() ? "Windows error " + std::to_string(e.code) : e.message);
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, so the input size is an upper bound.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1F;
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return std::nullopt;
    }
    // A sequence cut off at the end, such as a lone C3, is rejected before any continuation byte
    // is read.
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, "é".
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    if (cp >= 0x10000) {
      // Code points above U+FFFF become a surrogate pair: U+1F511 minus 0x10000 is 0xF511, giving
      // 0xD83D and 0xDD11.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed directly by a low one; a low surrogate on its own is
      // rejected below.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    // Encodes in one to four bytes by range, the inverse of the decoding in utf8_to_utf16.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string credential_target_name(std::string_view service, std::string_view entry) {
  std::string name = std::string(entry) + "." + std::string(service);
  // Empty on ill-formed UTF-8; the store's callers run validate_entry first, which rejects such
  // names.
  return utf8_to_utf16(name).value_or(std::u16string{});
}

Status WindowsCredentialStore::validate_entry(std::string_view service, std::string_view entry) const {
  auto user = utf8_to_utf16(entry);
  auto svc = utf8_to_utf16(service);
  // Both names must be UTF-8 because both go into the target name.
  if (!user || !svc) return AppError::keychain("the entry name is not valid UTF-8");
  if (user->empty()) return AppError::keychain("the entry name is empty");
  if (user->find(u'\0') != std::u16string::npos || svc->find(u'\0') != std::u16string::npos)
    return AppError::keychain("the entry name holds a NUL character");
  // Lengths are counted in UTF-16 units, the form Credential Manager stores: 513 units pass, 514
  // fail.
  if (user->size() > kMaxUserNameLength)
    return AppError::keychain("the user name is longer than " + std::to_string(kMaxUserNameLength) + " characters");
  if (credential_target_name(service, entry).size() > kMaxTargetNameLength)
    return AppError::keychain("the target name is too long");
  return ok();
}

Result<std::optional<std::string>> WindowsCredentialStore::get(std::string_view service, std::string_view entry) {
  if (auto s = validate_entry(service, entry); !s) return s.error();
  GenericCredential found;
  if (auto e = api_->read(credential_target_name(service, entry), found)) {
    // A missing credential is not an error; it gives an empty optional.
    if (e->code == kErrorNotFound) return std::optional<std::string>{};
    return api_failure(*e);
  }
  // Each UTF-16 unit takes two bytes, so an odd size cannot be text this store wrote.
  if (found.blob.size() % 2 != 0) return AppError::keychain("the stored secret is not UTF-16 text");
  std::u16string units(found.blob.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(found.blob[2 * i] | (found.blob[2 * i + 1] << 8));
  auto text = utf16_to_utf8(units);
  if (!text) return AppError::keychain("the stored secret is not valid UTF-16");
  return std::optional<std::string>{std::move(*text)};
}

Status WindowsCredentialStore::set(std::string_view service, std::string_view entry, std::string_view secret) {
  if (auto s = validate_entry(service, entry); !s) return s.error();
  auto units = utf8_to_utf16(secret);
  if (!units) return AppError::keychain("the secret is not valid UTF-8");
  // The limit applies to the encoded bytes, two per UTF-16 unit: 1281 units take 2562 bytes, more
  // than 2560.
  if (units->size() * 2 > kMaxCredentialBlobBytes)
    return AppError::keychain("the secret takes " + std::to_string(units->size() * 2) + " bytes, more than the " +
                              std::to_string(kMaxCredentialBlobBytes) + " the store holds");
  GenericCredential credential;
  credential.target_name = credential_target_name(service, entry);
  // Dereferenced without a check because validate_entry has already converted this entry
  // successfully.
  credential.user_name = *utf8_to_utf16(entry);
  credential.blob.reserve(units->size() * 2);
  for (char16_t u : *units) {
    // Low byte first, matching the decoding in get.
    credential.blob.push_back(static_cast<std::uint8_t>(u & 0xFF));
    credential.blob.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  if (auto e = api_->write(credential)) return api_failure(*e);
  return ok();
}

Result<bool> WindowsCredentialStore::remove(std::string_view service, std::string_view entry) {
  if (auto s = validate_entry(service, entry); !s) return s.error();
  if (auto e = api_->remove(credential_target_name(service, entry))) {
    // Deleting an entry that is not there reports false instead of failing.
    if (e->code == kErrorNotFound) return false;
    return api_failure(*e);
  }
  return true;
}

}  // namespace quorvel::platform::windows
