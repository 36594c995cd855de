// The Windows build's network configuration: the command-line back end.
#include "platform/windows/network_config_windows.h"

namespace quorvel::platform {

std::shared_ptr<NetworkConfig> make_network_config(std::shared_ptr<CommandRunner> runner, std::string adapter_name) {
  return std::make_shared<WindowsNetworkConfig>(std::move(runner), std::move(adapter_name));
}

}  // namespace quorvel::platform
