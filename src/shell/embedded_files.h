// The front end's files, built into the program: a table of Brotli-compressed
// entries keyed by path, generated at build time from the front end's build
// output, and the way a request of the page is answered from it. No
// front-end file is read from disk at run time.
//
//   auto served = serve_embedded(embedded_files(), "/servers");   // the entry document
//   respond(served->mime_type, served->body, content_security_policy());
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "app/app_config.h"
#include "util/result.h"

namespace quorvel::shell {

using app::EmbeddedAsset;
using app::EmbeddedFiles;

// The table built into this program (sorted by path).
EmbeddedFiles embedded_files();

inline constexpr std::string_view kEntryDocument = "/index.html";

// The entry with exactly this key, or null.
const EmbeddedAsset* find_asset(EmbeddedFiles files, std::string_view path);

struct ServedFile {
  std::string path;  // the entry that answered ("/index.html" for a fallback)
  std::string mime_type;
  std::string body;  // decompressed
};

// Answers the page's request for `path` (the URL's path, without query):
// "/" and every path without an entry are answered with the entry document,
// so a reload on one of the page's own routes loads the page again. Fails
// only when the table lacks the entry document or an entry does not
// decompress to its recorded size.
Result<ServedFile> serve_embedded(EmbeddedFiles files, std::string_view path);

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t plain_size);

// The policy every answer carries: the page's own files only, no objects or
// frames, network requests only to the network monitor's hosts, and the
// web-font host when the build names one.
const std::string& content_security_policy();

// The same from explicit hosts (empty texts are left out); for tests.
std::string build_content_security_policy(std::string_view font_host, std::string_view font_files_host,
                                          std::string_view connectivity_check_url, std::string_view speed_test_url);

}  // namespace quorvel::shell
