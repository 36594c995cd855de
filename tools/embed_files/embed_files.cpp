// Build-time tool: compresses every file of the front end's build output
// with Brotli into a C++ source holding the embedded file table, and prints
// each file's size and the compressed total beside the size budget.
//
//   quorvel_embed_files <dist folder> <output .cpp> [budget bytes]
//
// The output is rewritten only when its text changes, so an unchanged front
// end recompiles nothing.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;  // "/assets/index-abc.js"
  std::string mime;
  std::string plain;
  std::string compressed;
};

std::string mime_for(const fs::path& path) {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".txt", "text/plain"},      {".webp", "image/webp"},
      {".map", "application/json"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return bool(in) || in.eof();
}

bool compress(const std::string& plain, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal of arbitrary bytes, in lines of limited length.
void write_bytes(std::ostream& out, const std::string& bytes) {
  out << "    \"";
  int column = 0;
  for (unsigned char c : bytes) {
    if (column >= 96) {
      out << "\"\n    \"";
      column = 0;
    }
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out << buf;
    column += 4;
  }
  out << "\"";
}

std::string escape_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: quorvel_embed_files <dist folder> <output .cpp> [budget bytes]\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  const long long budget = argc > 3 ? std::atoll(argv[3]) : 0;

  std::error_code ec;
  if (!fs::is_regular_file(dist / "index.html", ec)) {
    std::cerr << "embed_files: " << (dist / "index.html").string()
              << " is missing: the front end has not been built (npm run build in ui/)\n";
    return 1;
  }

  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Entry entry;
    entry.key = "/" + fs::relative(it->path(), dist).generic_string();
    entry.mime = mime_for(it->path());
    if (!read_file(it->path(), entry.plain)) {
      std::cerr << "embed_files: cannot read " << it->path().string() << "\n";
      return 1;
    }
    if (!compress(entry.plain, entry.compressed)) {
      std::cerr << "embed_files: cannot compress " << it->path().string() << "\n";
      return 1;
    }
    entries.push_back(std::move(entry));
  }
  if (ec) {
    std::cerr << "embed_files: cannot list " << dist.string() << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::ostringstream src;
  src << "// Generated at build time from the front end's build output; do not edit.\n"
      << "#include \"shell/embedded_files.h\"\n\n"
      << "namespace quorvel::shell {\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    src << "// " << entries[i].key << "\n"
        << "constexpr char kFile" << i << "[] =\n";
    write_bytes(src, entries[i].compressed);
    src << ";\n\n";
  }
  src << "constexpr EmbeddedAsset kAssets[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    src << "    {\"" << escape_text(entries[i].key) << "\", \"" << entries[i].mime << "\", {kFile" << i << ", "
        << entries[i].compressed.size() << "}, " << entries[i].plain.size() << "},\n";
  }
  src << "};\n\n}  // namespace\n\n"
      << "EmbeddedFiles embedded_files() { return kAssets; }\n\n"
      << "}  // namespace quorvel::shell\n";

  std::string old;
  if (!read_file(output, old) || old != src.str()) {
    fs::create_directories(output.parent_path(), ec);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out) {
      std::cerr << "embed_files: cannot write " << output.string() << "\n";
      return 1;
    }
  }

  long long total = 0;
  for (const auto& e : entries) {
    std::printf("ui: %-34s %9zu bytes, %8zu compressed\n", e.key.c_str(), e.plain.size(), e.compressed.size());
    total += static_cast<long long>(e.compressed.size());
  }
  long long page = 0;  // what the page loads: everything but the topology it never requests
  for (const auto& e : entries) {
    if (e.key != "/world-110m.json") page += static_cast<long long>(e.compressed.size());
  }
  std::printf("ui: bundle %lld bytes compressed (page %lld", total, page);
  if (budget > 0) std::printf(", budget %lld", budget);
  std::printf(")\n");
  if (budget > 0 && total > budget) std::printf("ui: WARNING: the bundle is over its budget\n");
  return 0;
}
