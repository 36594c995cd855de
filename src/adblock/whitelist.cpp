/*
 * Reads, writes and checks the user's ad-block domain whitelist. read_whitelist_file loads the
 * JSON array and, when the file does not read in full, keeps its bytes through keep_unreadable;
 * whitelist_json produces the text to save. host_name_ascii turns an entry into lower-case ASCII
 * (through libidn2 for non-ASCII text) and checks every label. normalize_whitelist_domain trims
 * and lower-cases user input before that check and stores non-ASCII names in their mapped Unicode
 * form, and whitelist_rule_hosts turns stored entries into repeat-free ASCII hosts.
 */
#include "adblock/whitelist.h"

#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "adblock/adblock_engine.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

const log::Logger kLog{"quorvel_client_lib::adblock"};

// Unicode white space as UTF-8, longest first within each lead byte.
constexpr std::string_view kSpaces[] = {
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xE1\x9A\x80", "\xC2\x85",
    "\xC2\xA0",     " ",            "\t",           "\n",           "\v",           "\f",
    "\r"};

// Strips any kSpaces sequence from both ends, repeating passes until one removes nothing; e.g. "
// \ta.com \n" becomes "a.com " after the first pass and "a.com" after the second, and a third pass
// ends the loop.
std::string_view trim_unicode_space(std::string_view text) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (auto space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return text;
}

// Expects text that is already lower case: 1 to 63 characters of a-z, 0-9 and hyphens, with no
// hyphen at either end, so "_" or an upper-case letter fails.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

AppError invalid(std::string_view domain) { return AppError::other("Invalid domain: " + std::string(domain)); }


// Keeps a damaged file's bytes under a second name (a hard link, never a
// copy that could follow a link put in its place), once per damaged file:
// a save then replaces the file and the user's entries stay on disk.
void keep_unreadable(const std::filesystem::path& path, std::size_t entries_read) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status does not follow links, so only a regular file that is not itself a symlink is
  // kept.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  const fs::path kept = path.parent_path() / (path.filename().string() + ".unreadable");
  // When the ".unreadable" name already links to this same file, nothing more happens, which keeps
  // one copy per damaged file across repeated reads.
  if (fs::equivalent(path, kept, ec)) return;
  // A copy left from earlier damage is removed first, because create_hard_link fails when the
  // target exists.
  fs::remove(kept, ec);
  ec.clear();
  fs::create_hard_link(path, kept, ec);
  if (ec) {
    kLog.warn("Whitelist file is damaged and no copy could be kept",
              {{"file", path.string()}, {"entries_read", entries_read}, {"error", ec.message()}});
    return;
  }
  kLog.warn("Whitelist file is damaged; its readable entries are kept",
            {{"file", path.string()}, {"copy", kept.string()}, {"entries_read", entries_read}});
}

}  // namespace

std::vector<std::string> read_whitelist_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  // A missing or unreadable file gives an empty list and keeps no copy.
  if (!text) return {};
  std::vector<std::string> entries;
  // Text that is not valid UTF-8 is not parsed, so the list stays empty and the file is kept.
  bool complete = is_valid_utf8(*text);
  if (complete) {
    // Parse errors, trailing text such as ["a.com"] x included, give a discarded value rather than
    // an exception, and that value is not an array.
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    complete = parsed.is_array();
    if (complete) {
      for (const auto& item : parsed) {
        if (item.is_string()) {
          entries.push_back(item.get<std::string>());
        } else {
          // Other elements are dropped while the strings are kept, so ["a.com", 1] reads as
          // {"a.com"} and still counts as damaged.
          complete = false;
        }
      }
    }
  }
  if (!complete) keep_unreadable(path, entries.size());
  return entries;
}

std::string whitelist_json(const std::vector<std::string>& entries) {
  if (entries.empty()) return "[]";
  // The replace handler writes invalid UTF-8 in an entry as replacement characters instead of
  // throwing, and ensure_ascii false keeps other text as UTF-8.
  return nlohmann::json(entries).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> host_name_ascii(std::string_view domain) {
  std::string text(domain);
  // Only one final dot goes: "a.com.." becomes "a.com.", whose empty last label then fails.
  if (!text.empty() && text.back() == '.') text.pop_back();
  // An embedded NUL is refused because libidn2 reads a C string, which would end there.
  if (text.empty() || text.size() > 1000 || text.find('\0') != std::string::npos) return invalid(domain);
  std::string ascii;
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    ascii = text;
    // Pure ASCII skips libidn2 and is only lower-cased, so an "xn--" label passes through as it is
    // and meets only the label check.
    std::transform(ascii.begin(), ascii.end(), ascii.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  } else {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) {
      if (out) idn2_free(out);
      return invalid(domain);
    }
    ascii = out;
    idn2_free(out);
  }
  // 253 is the limit on the whole converted name.
  if (ascii.size() > 253) return invalid(domain);
  // Splits on dots: a leading dot or ".." yields an empty label, which valid_label refuses, e.g.
  // "a..com" gives "a", then "".
  std::size_t start = 0;
  while (true) {
    std::size_t dot = ascii.find('.', start);
    std::string_view label = std::string_view(ascii).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!valid_label(label)) return invalid(domain);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return ascii;
}

Result<std::string> normalize_whitelist_domain(std::string_view domain) {
  // Only ASCII bytes are lower-cased here; for other text, the mapping is left to libidn2.
  std::string text(trim_unicode_space(domain));
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 ? static_cast<char>(std::tolower(u)) : c;
  });
  if (!text.empty() && text.back() == '.') text.pop_back();
  auto ascii = host_name_ascii(text);
  // The error names the caller's original text, not the trimmed one.
  if (!ascii) return invalid(domain);
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) return *ascii;
  // Non-ASCII names are stored in the mapped (lower-case, NFC) form.
  char* out = nullptr;
  // Converting the ASCII form back gives the mapped form, so upper-case non-ASCII input is stored
  // in lower case; when that fails, the ASCII form is stored.
  if (idn2_to_unicode_8z8z(ascii->c_str(), &out, 0) != IDN2_OK || out == nullptr) {
    if (out) idn2_free(out);
    return *ascii;
  }
  std::string unicode = out;
  idn2_free(out);
  return unicode;
}

std::vector<std::string> whitelist_rule_hosts(const std::vector<std::string>& entries) {
  std::vector<std::string> hosts;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    auto ascii = host_name_ascii(entry);
    if (!ascii) {
      kLog.warn("Whitelist entry is not a host name, left out", {{"entry", entry}});
      continue;
    }
    // Repeats are judged by ASCII form and the first one wins: {"A.com", "a.com"} gives one
    // "a.com".
    if (seen.insert(*ascii).second) hosts.push_back(std::move(*ascii));
  }
  return hosts;
}

}  // namespace quorvel::adblock
