// NetworkConfig: the OS network changes that send the machine's IPv4 traffic
// into the tunnel adapter while a tunnel is up, and their undo.
//
// While up: a host route to the relay pinned to the gateway and interface
// the OS uses for the relay right now (so the tunnel's own datagrams keep
// their path; a device-only route such as PPP's gives a host route on that
// device), the split routes 0.0.0.0/1 and 128.0.0.0/1 with metric 5 on the
// adapter (more specific than any default route, which stays untouched), and
// the adapter's DNS servers. Nothing is made persistent.
//
// Each change is recorded in the ChangeJournal (when one is set) before it
// is made, and taken out of it once undone, so that a run that dies midway
// can be undone by the next one (`undo`).
//
//   auto network = make_network_config(make_command_runner(), kTunAdapterName);
//   network->set_dns_servers({"1.1.1.1", "8.8.8.8"});
//   network->configure_routes(server_ip, assigned_ip);
//   ...
//   network->restore_routes(server_ip);
//   network->restore_dns();
//
// The calls run OS commands and block; async callers use run_blocking. A
// command that cannot be started fails an operation, and so does a
// configure_routes that cannot route the traffic into the tunnel (no
// adapter, no route to the relay, a route refused); what it added before is
// then still removed by restore_routes. DNS command failures are logged. Values from outside (DNS servers) reach a command line only when
// they are IP address literals, and then in their canonical form. Route
// removal names the adapter and gateway the routes were added with, and only
// removes what this object added, so another program's routes to the same
// destinations stay.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"
#include "util/result.h"

namespace quorvel::platform {

// One change to the OS's network configuration, as a back end records it.
// `words` are the back end's own terms for it (Linux: the `ip route`
// arguments after "add"; Windows: the `route delete` arguments; the adapter
// name for DNS and Adapter), checked again before any undo runs them.
struct NetworkChange {
  enum class Kind { Route, Dns, Adapter };
  Kind kind = Kind::Route;
  std::vector<std::string> words;
  bool operator==(const NetworkChange&) const = default;
};

// Where the changes are written down while they are in force.
class ChangeJournal {
 public:
  virtual ~ChangeJournal() = default;
  // Before the change is made.
  virtual void recording(const NetworkChange& change) = 0;
  // Once it is undone, or when making it failed.
  virtual void removed(const NetworkChange& change) = 0;
};

class NetworkConfig {
 public:
  virtual ~NetworkConfig() = default;

  // Records every change from now on in `journal` (none: not recorded).
  void set_journal(std::shared_ptr<ChangeJournal> journal);

  // Undoes a change a run that ended without disconnecting left behind.
  // Succeeds once the change is gone: undone, already gone, or not of a form
  // this back end makes (never run, logged). Fails only when a command
  // cannot be started, so the change can be tried again later.
  virtual Status undo(const NetworkChange& change);

  // Sets the adapter's DNS servers in the given order; entries that are not
  // IPv4 or IPv6 address literals are dropped with a warning.
  virtual Status set_dns_servers(const std::vector<std::string>& dns_servers) = 0;

  // Finds the adapter and the OS's route to `server_ip`, pins that route as
  // a host route and adds the two split routes. Without the adapter or the
  // host route no split route is added: they would loop the relay's own
  // datagrams into the tunnel. Fails when the traffic cannot be routed into
  // the tunnel.
  virtual Status configure_routes(boost::asio::ip::address_v4 server_ip,
                                  boost::asio::ip::address_v4 assigned_ip) = 0;

  // Deletes the routes the last configure_routes added. Fails when a
  // deletion could not be run (the broker is gone, say): that route stays
  // in the journal, for the next start to remove.
  virtual Status restore_routes(boost::asio::ip::address_v4 server_ip) = 0;

  // Gives the adapter's DNS back to the system (DHCP / the link's defaults).
  virtual Status restore_dns() = 0;

 protected:
  void journal_recording(const NetworkChange& change) const;
  void journal_removed(const NetworkChange& change) const;

 private:
  std::shared_ptr<ChangeJournal> journal_;
};

// This platform's network configuration for the adapter named
// `adapter_name` (the name the TUN device was created with).
std::shared_ptr<NetworkConfig> make_network_config(std::shared_ptr<CommandRunner> runner, std::string adapter_name);

// Whether `text` is an IPv4 or IPv6 address literal (no scope, no blanks);
// gives its canonical form.
std::optional<std::string> canonical_ip_literal(std::string_view text);

}  // namespace quorvel::platform
