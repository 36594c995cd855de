#include "tunnel/change_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "platform/command_runner.h"
#include "platform/tun_device.h"
#include "util/atomic_file.h"
#include "util/json.h"
#include "util/log.h"

#ifdef _WIN32
#include <process.h>
#define QUORVEL_GETPID _getpid
#else
#include <unistd.h>
#define QUORVEL_GETPID getpid
#endif

namespace quorvel::tunnel {

namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel"};

// The per-user data folder's name below the roaming folder.
constexpr char kDataFolder[] = "quorvel";

using platform::NetworkChange;

const char* kind_name(NetworkChange::Kind kind) {
  switch (kind) {
    case NetworkChange::Kind::Route: return "route";
    case NetworkChange::Kind::Dns: return "dns";
    case NetworkChange::Kind::Adapter: return "adapter";
  }
  return "route";
}

std::optional<NetworkChange::Kind> kind_of(const std::string& name) {
  if (name == "route") return NetworkChange::Kind::Route;
  if (name == "dns") return NetworkChange::Kind::Dns;
  if (name == "adapter") return NetworkChange::Kind::Adapter;
  return std::nullopt;
}

std::string describe(const NetworkChange& change) {
  std::string out = kind_name(change.kind);
  for (const auto& w : change.words) out += " " + w;
  return out;
}

// Every entry of a "changes" array; an item that does not read is skipped,
// so a damaged file does not stop the undo of the entries that still read.
std::optional<ChangeRecord::Entry> entry_of(const json::Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto owner = item.find("owner");
  auto kind = item.find("kind");
  auto words = item.find("words");
  if (owner == item.end() || !owner->is_string() || kind == item.end() || !kind->is_string() || words == item.end() ||
      !words->is_array()) {
    return std::nullopt;
  }
  const auto k = kind_of(kind->get<std::string>());
  if (!k) return std::nullopt;
  ChangeRecord::Entry entry{owner->get<std::string>(), {*k, {}}};
  for (const auto& w : *words) {
    if (!w.is_string()) return std::nullopt;
    entry.change.words.push_back(w.get<std::string>());
  }
  return entry;
}

// The objects of a "changes" array in a text that does not parse as a
// whole (cut short by a full disk, damaged by hand): each brace-balanced
// object after the array's opening bracket that parses on its own.
std::vector<json::Json> salvage_items(std::string_view text) {
  std::vector<json::Json> out;
  const auto key = text.find("\"changes\"");
  if (key == std::string_view::npos) return out;
  std::size_t at = text.find('[', key);
  if (at == std::string_view::npos) return out;
  for (;;) {
    const std::size_t start = text.find('{', at + 1);
    if (start == std::string_view::npos) break;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t end = std::string_view::npos;
    for (std::size_t j = start; j < text.size() && end == std::string_view::npos; ++j) {
      const char c = text[j];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        end = j;
      }
    }
    if (end == std::string_view::npos) break;
    if (auto item = json::parse_strict(text.substr(start, end - start + 1))) {
      out.push_back(std::move(*item));
      at = end;
    } else {
      at = start;
    }
  }
  return out;
}

struct Document {
  std::vector<ChangeRecord::Entry> entries;
  std::uint64_t generation = 0;
  bool complete = true;  // every byte read as the record's form
};

Document parse_document(std::string_view text) {
  Document out;
  auto doc = json::parse_strict(text);
  std::vector<json::Json> items;
  if (doc && doc->is_object() && doc->contains("changes") && (*doc)["changes"].is_array()) {
    items = (*doc)["changes"].get<std::vector<json::Json>>();
    if (auto g = doc->find("generation"); g != doc->end()) {
      if (g->is_number_unsigned()) {
        out.generation = g->get<std::uint64_t>();
      } else {
        out.complete = false;
      }
    }
  } else {
    out.complete = false;
    items = salvage_items(text);
  }
  for (const auto& item : items) {
    if (auto entry = entry_of(item)) {
      out.entries.push_back(std::move(*entry));
    } else {
      out.complete = false;
    }
  }
  return out;
}

// A file that does not read in full keeps its bytes as "<name>.unreadable"
// before a save replaces or removes it: a second name for the same file,
// never a copy that could follow a link put in its place; without hard
// links it is moved aside.
Status keep_unreadable(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return ok();
  const fs::path kept = file.parent_path() / (file.filename().string() + ".unreadable");
  fs::remove(kept, ec);
  ec.clear();
  fs::create_hard_link(file, kept, ec);
  if (ec) {
    ec.clear();
    fs::rename(file, kept, ec);
    if (ec) return AppError::other(ec.message());
  }
  kLog.warn("Kept an unreadable file before replacing it", {{"file", file.filename().string()}, {"copy", kept.string()}});
  return ok();
}

}  // namespace

struct ChangeRecord::Loaded {
  std::vector<Entry> entries;    // of the newest document
  std::uint64_t generation = 0;  // the newest document's
  std::vector<bool> damaged;     // per place: a file that does not read in full
};

ChangeRecord::ChangeRecord(std::shared_ptr<platform::KnownFolders> folders) : folders_(std::move(folders)) {}

const std::string& ChangeRecord::own_token() {
  static const std::string token = [] {
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> digits;
    return fmt::format("{}-{:08x}{:08x}", static_cast<long>(QUORVEL_GETPID()), digits(device), digits(device));
  }();
  return token;
}

std::vector<std::filesystem::path> ChangeRecord::places() const {
  std::vector<std::filesystem::path> out;
  if (!folders_) return out;
  if (auto base = folders_->roaming_app_data()) out.push_back(*base / kDataFolder / kChangeRecordFile);
  if (auto runtime = folders_->runtime_dir()) out.push_back(*runtime / kDataFolder / kChangeRecordFile);
  return out;
}

ChangeRecord::Loaded ChangeRecord::load_locked() const {
  Loaded out;
  const auto paths = places();
  out.damaged.assign(paths.size(), false);
  bool found = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::optional<std::string> text;
    // Read with the rights of the user the folder belongs to, never more.
    (void)folders_->as_user([&] {
      text = read_whole_file(paths[i]);
      return ok();
    });
    if (!text) continue;
    Document doc = parse_document(*text);
    // Said once, when the copy is kept (every call reads the file afresh).
    out.damaged[i] = !doc.complete;
    // The newest document counts; on a tie the first place's.
    if (!found || doc.generation > out.generation) {
      found = true;
      out.generation = doc.generation;
      out.entries = std::move(doc.entries);
    }
  }
  return out;
}

Status ChangeRecord::save_locked(const Loaded& loaded, const std::vector<Entry>& entries) {
  const auto paths = places();
  if (paths.empty()) return AppError::tunnel("Cannot record tunnel changes: no per-user data folder");
  const auto damaged = [&](std::size_t i) { return i < loaded.damaged.size() && loaded.damaged[i]; };
  // True when the place holds no file any more.
  const auto clear_place = [&](std::size_t i) {
    bool gone = false;
    (void)folders_->as_user([&]() -> Status {
      std::error_code ec;
      if (damaged(i)) (void)keep_unreadable(paths[i]);
      std::filesystem::remove(paths[i], ec);
      // Gone also where no file can be (a file holds a folder's name).
      gone = std::filesystem::symlink_status(paths[i], ec).type() == std::filesystem::file_type::not_found;
      return ok();
    });
    return gone;
  };

  if (entries.empty()) {
    bool all_gone = true;
    for (std::size_t i = 0; i < paths.size(); ++i) all_gone = clear_place(i) && all_gone;
    // A file that cannot be removed still lists its entries: an empty
    // document of a newer generation elsewhere outranks it.
    if (all_gone) return ok();
  }

  json::Json changes = json::Json::array();
  for (const Entry& e : entries) {
    changes.push_back({{"owner", e.owner}, {"kind", kind_name(e.change.kind)}, {"words", e.change.words}});
  }
  auto text = json::write_pretty(json::Json{{"generation", loaded.generation + 1}, {"changes", changes}});
  if (!text) return AppError::tunnel("Cannot record tunnel changes: " + text.error().text());

  std::string reasons;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& path = paths[i];
    Status written = folders_->as_user([&]() -> Status {
      if (auto made = folders_->create_directories(path.parent_path()); !made) return made;
      return write_file_atomically(path, *text, [&](const std::filesystem::path&) -> Status {
        if (damaged(i)) return keep_unreadable(path);
        return ok();
      });
    });
    if (written) {
      if (i > 0) kLog.warn("Tunnel changes recorded in the runtime folder", {{"file", path.string()}, {"error", reasons}});
      // The other places' files are older now; where one cannot be
      // removed, its lower generation leaves it unread.
      for (std::size_t j = 0; j < paths.size(); ++j) {
        if (j != i) (void)clear_place(j);
      }
      return ok();
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += path.parent_path().string() + ": " + written.error().text();
  }
  return AppError::tunnel("Cannot record tunnel changes: " + reasons);
}

std::vector<ChangeRecord::Entry> ChangeRecord::load() const {
  std::lock_guard lock(mutex_);
  return load_locked().entries;
}

Status ChangeRecord::record(const NetworkChange& change) {
  std::lock_guard lock(mutex_);
  auto loaded = load_locked();
  auto entries = loaded.entries;
  entries.push_back({own_token(), change});
  return save_locked(loaded, entries);
}

void ChangeRecord::recording(const NetworkChange& change) {
  if (Status saved = record(change); !saved) {
    kLog.warn("Cannot record tunnel changes", {{"error", saved.error().text()}});
  }
}

void ChangeRecord::removed(const NetworkChange& change) {
  remove_entry({own_token(), change});
}

void ChangeRecord::remove_entry(const Entry& entry) {
  std::lock_guard lock(mutex_);
  auto loaded = load_locked();
  auto entries = loaded.entries;
  auto it = std::find(entries.begin(), entries.end(), entry);
  if (it == entries.end()) return;
  entries.erase(it);
  if (Status saved = save_locked(loaded, entries); !saved) {
    kLog.warn("Cannot record tunnel changes", {{"error", saved.error().text()}});
  }
}

void ChangeRecord::remove_stale_temporaries() {
  std::lock_guard lock(mutex_);
  for (const auto& path : places()) {
    (void)folders_->as_user([&] {
      quorvel::remove_stale_temporaries(path);
      return ok();
    });
  }
}

std::size_t undo_recorded_changes(platform::NetworkConfig& network, ChangeRecord& record) {
  const auto entries = record.load();
  std::size_t undone = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->owner == ChangeRecord::own_token()) continue;
    if (Status gone = network.undo(it->change); !gone) {
      kLog.warn("Cannot undo a left-over tunnel change yet",
                {{"change", describe(it->change)}, {"error", gone.error().text()}});
      continue;
    }
    record.remove_entry(*it);
    ++undone;
  }
  if (undone > 0) kLog.info("Left-over tunnel changes undone", {{"count", undone}});
  return undone;
}

std::size_t undo_recorded_changes() {
  auto network = platform::make_network_config(platform::make_command_runner(), platform::kTunAdapterName);
  ChangeRecord record(platform::make_known_folders());
  record.remove_stale_temporaries();
  return undo_recorded_changes(*network, record);
}

}  // namespace quorvel::tunnel
