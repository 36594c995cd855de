#include "commands/bonding_commands.h"

#include <nlohmann/json.hpp>

#include <set>

#include "app/user_files.h"
#include "commands/user_file_saves.h"
#include "tunnel/bonding/bonded_transport.h"
#include "tunnel/bonding/channel_table.h"
#include "tunnel/bonding/interfaces.h"
#include "util/blocking.h"

namespace quorvel::commands {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool link_local(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
  return address.to_v6().is_link_local();                                                // fe80::/10
}

}  // namespace

std::vector<bonding::NetworkInterface> usable_ipv4_interfaces(const std::vector<platform::LocalInterface>& entries) {
  std::vector<bonding::NetworkInterface> out;
  std::set<std::string> taken;
  for (const auto& entry : entries) {
    if (link_local(entry.address)) continue;
    const std::string& name = entry.name;
    const std::string low = lower(name);
    if (entry.address.is_loopback()) continue;
    if (starts_with(name, "utun")) continue;
    if (starts_with(low, "tun")) continue;
    if (starts_with(name, "wg") || starts_with(name, "vEthernet") || starts_with(name, "lo")) continue;
    if (low.find("wintun") != std::string::npos) continue;
    if (!entry.address.is_v4()) continue;
    if (!taken.insert(name).second) continue;
    out.push_back({.name = name,
                   .interface_type = std::string(bonding::to_text(bonding::interface_type_from_name(name))),
                   .ip = entry.address.to_v4().to_string()});
  }
  return out;
}

app::CommandResult get_local_interfaces() {
  auto entries = platform::list_local_interfaces();
  Json out = Json::array();
  if (!entries) return out;
  for (const auto& row : usable_ipv4_interfaces(*entries)) out.push_back(bonding::to_json(row));
  return out;
}

asio::awaitable<app::CommandResult> get_bonding_status(const CommandServices& services) {
  Json out = Json::array();
  auto tunnel = co_await services.tunnel->read();
  // The table of a tunnel taken down stays with the manager; its channels
  // carry nothing and are not shown.
  auto table = tunnel->bonding_channels();
  if (!table || !tunnel->connected()) co_return out;
  auto channels = co_await table->read();
  for (const auto& [id, channel] : channels->channels) out.push_back(bonding::to_json(bonding::channel_status(channel)));
  co_return out;
}

asio::awaitable<app::CommandResult> set_bonding_mode(const CommandServices& services, std::string mode) {
  const auto parsed = bonding::parse_bonding_mode(mode);
  if (!parsed && mode != "None") co_return AppError::config("Invalid bonding mode");

  // Kept in the preferences for the next connection, in the file's turn: a
  // save of the page spans it, and a mode saved with the document or set
  // after this one was sent stays.
  auto save = [mode](const app::UserFiles& files, const PartList&) {
    app::AppPreferences prefs = files.load_preferences();
    prefs.bonding_mode = mode;
    return files.save_preferences(prefs);
  };
  PartList parts{kBondingModePart};
  if (Status saved = co_await save_in_order(*services.arrival_order, services.arrival, services.folders,
                                            app::kPreferencesFile, std::move(parts), std::move(save));
      !saved) {
    co_return std::move(saved).error();
  }

  // The running transport's mode is a value of its own: two modes sent in
  // a row end on the second there too.
  auto turn = co_await services.arrival_order->turn("bonding mode", services.arrival);
  if (!turn.latest()) co_return Json(nullptr);
  auto tunnel = co_await services.tunnel->read();
  auto transport = tunnel->bonded_transport();
  turn.took_effect();
  // "None" is saved for the next connection: a live bonded tunnel keeps its
  // channels until it ends.
  if (!transport || !parsed) co_return Json(nullptr);
  transport->set_mode(*parsed);
  co_return Json(nullptr);
}

asio::awaitable<app::CommandResult> toggle_channel_enabled(const CommandServices& services, std::uint16_t channel_id,
                                                           bool enabled) {
  // Two switches of one channel sent in a row end on the second.
  auto turn = co_await services.arrival_order->turn("bonding channel", services.arrival);
  const std::string channel = std::to_string(channel_id);
  if (!turn.latest(channel)) co_return Json(nullptr);
  auto tunnel = co_await services.tunnel->read();
  auto table = tunnel->bonding_channels();
  if (!table) co_return Json(nullptr);
  auto channels = co_await table->write();
  auto found = channels->channels.find(channel_id);
  if (found != channels->channels.end()) {
    found->second.state = enabled ? bonding::ChannelState::Active : bonding::ChannelState::Disabled;
    turn.took_effect(channel);
  }
  co_return Json(nullptr);
}

}  // namespace quorvel::commands
