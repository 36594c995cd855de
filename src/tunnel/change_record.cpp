#include "tunnel/change_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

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

// Entries that do not read are skipped: a damaged file must not stop the
// undo of the entries that still read.
std::vector<ChangeRecord::Entry> parse_entries(const std::string& text) {
  std::vector<ChangeRecord::Entry> out;
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object() || !doc->contains("changes") || !(*doc)["changes"].is_array()) return out;
  for (const auto& item : (*doc)["changes"]) {
    if (!item.is_object()) continue;
    auto owner = item.find("owner");
    auto kind = item.find("kind");
    auto words = item.find("words");
    if (owner == item.end() || !owner->is_string() || kind == item.end() || !kind->is_string() ||
        words == item.end() || !words->is_array()) {
      continue;
    }
    const auto k = kind_of(kind->get<std::string>());
    if (!k) continue;
    ChangeRecord::Entry entry{owner->get<std::string>(), {*k, {}}};
    bool all_text = true;
    for (const auto& w : *words) {
      if (!w.is_string()) {
        all_text = false;
        break;
      }
      entry.change.words.push_back(w.get<std::string>());
    }
    if (all_text) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

ChangeRecord::ChangeRecord(std::shared_ptr<platform::KnownFolders> folders) : folders_(std::move(folders)) {}

const std::string& ChangeRecord::own_token() {
  static const std::string token = [] {
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> digits;
    return fmt::format("{}-{:08x}{:08x}", static_cast<long>(QUORVEL_GETPID()), digits(device), digits(device));
  }();
  return token;
}

Result<std::filesystem::path> ChangeRecord::file() const {
  if (!folders_) return AppError::other("no per-user data folder");
  auto base = folders_->roaming_app_data();
  if (!base) return base.error();
  return *base / kDataFolder / kChangeRecordFile;
}

std::vector<ChangeRecord::Entry> ChangeRecord::load_locked() const {
  auto path = file();
  if (!path) return {};
  std::optional<std::string> text;
  // Read with the rights of the user the folder belongs to, never more.
  (void)folders_->as_user([&] {
    text = read_whole_file(*path);
    return ok();
  });
  if (!text) return {};
  return parse_entries(*text);
}

void ChangeRecord::save_locked(const std::vector<Entry>& entries) {
  auto path = file();
  if (!path) {
    kLog.warn("Cannot record tunnel changes", {{"error", path.error().text()}});
    return;
  }
  Status saved = ok();
  if (entries.empty()) {
    saved = folders_->as_user([&]() -> Status {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
      if (ec) return AppError::other(ec.message());
      return ok();
    });
  } else {
    json::Json changes = json::Json::array();
    for (const Entry& e : entries) {
      changes.push_back({{"owner", e.owner}, {"kind", kind_name(e.change.kind)}, {"words", e.change.words}});
    }
    auto text = json::write_pretty(json::Json{{"changes", changes}});
    if (!text) {
      saved = text.error();
    } else {
      const auto dir = path->parent_path();
      Status acted = folders_->as_user([&]() -> Status {
        if (auto made = folders_->create_directories(dir); !made) return made;
        return write_file_atomically(*path, *text);
      });
      saved = acted;
    }
  }
  if (!saved) kLog.warn("Cannot record tunnel changes", {{"error", saved.error().text()}});
}

std::vector<ChangeRecord::Entry> ChangeRecord::load() const {
  std::lock_guard lock(mutex_);
  return load_locked();
}

void ChangeRecord::recording(const NetworkChange& change) {
  std::lock_guard lock(mutex_);
  auto entries = load_locked();
  entries.push_back({own_token(), change});
  save_locked(entries);
}

void ChangeRecord::removed(const NetworkChange& change) {
  remove_entry({own_token(), change});
}

void ChangeRecord::remove_entry(const Entry& entry) {
  std::lock_guard lock(mutex_);
  auto entries = load_locked();
  auto it = std::find(entries.begin(), entries.end(), entry);
  if (it == entries.end()) return;
  entries.erase(it);
  save_locked(entries);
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
  return undo_recorded_changes(*network, record);
}

}  // namespace quorvel::tunnel
