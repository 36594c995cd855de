/*
 * Looks up and decompresses the embedded front-end files, and builds the content-security policy
 * sent with every answer. serve_embedded finds an entry by exact path, falls back to the entry
 * document, and inflates it only when the result has the recorded size. The policy comes from
 * build-time host settings: each is cut down to an origin and dropped unless it passes a character
 * check.
 */
#include "shell/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>

// Build settings; CMake passes the real values (cmake/EmbeddedUi.cmake).
#ifndef QUORVEL_FONT_HOST
#define QUORVEL_FONT_HOST ""
#endif
#ifndef QUORVEL_FONT_FILES_HOST
#define QUORVEL_FONT_FILES_HOST ""
#endif
#ifndef QUORVEL_CONNECTIVITY_CHECK_URL
#define QUORVEL_CONNECTIVITY_CHECK_URL ""
#endif
#ifndef QUORVEL_SPEED_TEST_URL
#define QUORVEL_SPEED_TEST_URL ""
#endif

namespace quorvel::shell {
namespace {

// "https://host:port/path" -> "https://host:port": a policy source names an
// origin.
std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

// Hosts come from build settings; anything but a plain origin would widen or
// break the policy, so such a value is left out.
bool usable_source(std::string_view origin) {
  if (origin.empty()) return false;
  // Spaces, semicolons, quotes and "*" all fail this check, so a setting cannot add a directive or
  // a wildcard.
  return std::all_of(origin.begin(), origin.end(), [](unsigned char c) {
    return std::isalnum(c) || c == ':' || c == '/' || c == '.' || c == '-' || c == '[' || c == ']';
  });
}

// The none text is used only when every URL was dropped; connect-src passes "'none'" so that
// directive is never left empty.
std::string sources(std::initializer_list<std::string_view> urls, std::string_view none = "") {
  std::string out;
  for (auto url : urls) {
    std::string origin = origin_of(url);
    if (!usable_source(origin)) continue;
    if (!out.empty()) out += ' ';
    out += origin;
  }
  return out.empty() ? std::string(none) : out;
}

}  // namespace

const EmbeddedAsset* find_asset(EmbeddedFiles files, std::string_view path) {
  // lower_bound returns the first key not less than path, and only an exact match counts, so
  // prefixes, trailing slashes and case variants miss.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it != files.end() && it->path == path) return &*it;
  // The table is sorted when generated; a hand-made one may not be.
  for (const auto& asset : files) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t plain_size) {
  // The buffer holds exactly the recorded size, so a longer stream has no room to finish and a
  // shorter one leaves size below plain_size; either way the call fails.
  std::string out(plain_size, '\0');
  size_t size = plain_size;
  auto status = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size) {
    return AppError::other("Embedded file does not decompress");
  }
  return out;
}

Result<ServedFile> serve_embedded(EmbeddedFiles files, std::string_view path) {
  // An empty path or "/" skips the lookup and goes straight to the entry document.
  const EmbeddedAsset* asset = path.empty() || path == "/" ? nullptr : find_asset(files, path);
  if (!asset) asset = find_asset(files, kEntryDocument);
  if (!asset) return AppError::other("The embedded files have no entry document");
  auto body = brotli_decompress(asset->brotli, asset->plain_size);
  if (!body) return AppError::other("Embedded file does not decompress: " + std::string(asset->path));
  return ServedFile{std::string(asset->path), std::string(asset->mime_type), std::move(*body)};
}

std::string build_content_security_policy(std::string_view font_host, std::string_view font_files_host,
                                          std::string_view connectivity_check_url, std::string_view speed_test_url) {
  const std::string font_css = sources({font_host});
  // With no files host, font files come from the font host itself.
  const std::string font_files = sources({font_files_host.empty() ? font_host : font_files_host});
  std::string policy = "default-src 'self'; script-src 'self'; style-src 'self'";
  if (!font_css.empty()) policy += " " + font_css;
  policy += "; font-src 'self'";
  if (!font_files.empty()) policy += " " + font_files;
  policy += "; img-src 'self' data:; connect-src " + sources({connectivity_check_url, speed_test_url}, "'none'");
  policy += "; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; frame-ancestors 'none'";
  policy += "; base-uri 'none'; form-action 'none'";
  return policy;
}

const std::string& content_security_policy() {
  // Built once, on the first call, from the macros; when they are all empty the policy allows only
  // the page's own files and no network connections.
  static const std::string policy = build_content_security_policy(
      QUORVEL_FONT_HOST, QUORVEL_FONT_FILES_HOST, QUORVEL_CONNECTIVITY_CHECK_URL, QUORVEL_SPEED_TEST_URL);
  return policy;
}

}  // namespace quorvel::shell
