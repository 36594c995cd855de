// AdblockService: the ad-block service's shared object. Built once at
// start-up on its data folder (the per-user local folder "quorvel"), where it
// keeps its files in the sub-folder "adblock"; it is not running until a
// command switches it on.
//
//   auto service = AdblockService::create(local_app_data / "quorvel");
//   if (!service) ... retry on fallback_folder(temp) ...
//   (*service)->stop();
//
// This is the start-up form of the service: it owns its folder and has a
// stop path that does nothing yet, because nothing can switch it on.
#pragma once

#include <filesystem>
#include <memory>

#include "util/result.h"

namespace quorvel::adblock {

class AdblockService {
 public:
  // Creates `data_folder`/"adblock" when missing. Fails when the folder
  // cannot be created or is not a directory.
  static Result<std::shared_ptr<AdblockService>> create(const std::filesystem::path& data_folder);

  // The folder holding the service's files ("<data folder>/adblock").
  const std::filesystem::path& folder() const { return folder_; }
  bool running() const { return false; }

  // Switches off whatever is on (system proxy, QUIC rule, proxy tasks).
  void stop();

  explicit AdblockService(std::filesystem::path folder) : folder_(std::move(folder)) {}

 private:
  std::filesystem::path folder_;
};

}  // namespace quorvel::adblock
