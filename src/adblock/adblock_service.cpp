#include "adblock/adblock_service.h"

#include <system_error>

namespace quorvel::adblock {

Result<std::shared_ptr<AdblockService>> AdblockService::create(const std::filesystem::path& data_folder) {
  if (data_folder.empty()) return AppError::other("No ad-block data folder");
  auto folder = data_folder / "adblock";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return AppError::other("Failed to create " + folder.string() + ": " + ec.message());
  if (!std::filesystem::is_directory(folder, ec)) {
    return AppError::other("Not a directory: " + folder.string());
  }
  return std::make_shared<AdblockService>(std::move(folder));
}

void AdblockService::stop() {}

}  // namespace quorvel::adblock
