// Named resources that rules refer to: redirect bodies (served as data URLs
// in place of a blocked response) and scriptlet templates (filled with a
// rule's arguments and injected into pages).
//
// Engines are built with an empty in-memory storage, so every lookup finds
// nothing; the resolution logic is complete for a filled storage.
//
//   auto storage = ResourceStorage::empty();
//   std::optional<std::string> url = storage->get_redirect_resource("1x1.gif");   // nothing
//   std::string script = storage->get_scriptlet_resources({{"set-constant, a, 1", 0}});  // ""
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace filter_engine {

enum class ResourceKind : std::uint8_t {
  Css = 0,
  Gif = 1,
  Html = 2,
  JavaScript = 3,
  Json = 4,
  Mp3 = 5,
  Mp4 = 6,
  Png = 7,
  Text = 8,
  Xml = 9,
  FunctionJavaScript = 10,  // a function definition other scriptlets depend on
  OctetStream = 11,
  Template = 12,  // a scriptlet template; has no MIME type
};

// MIME text of a kind for data URLs; empty for Template.
std::string_view resource_mime_type(ResourceKind kind);

struct Resource {
  std::string name;
  std::vector<std::string> aliases;
  ResourceKind kind = ResourceKind::Text;
  std::uint8_t permission = 0;
  std::string content;  // the body; for script kinds the script text
  std::vector<std::string> dependencies;
};

class ResourceStorageBackend {
 public:
  virtual ~ResourceStorageBackend() = default;
  virtual std::optional<Resource> get_resource(std::string_view name) const = 0;
};

class InMemoryResourceStorage : public ResourceStorageBackend {
 public:
  // Adds or replaces a resource; its aliases point at it.
  void add(Resource resource);
  std::optional<Resource> get_resource(std::string_view name) const override;

 private:
  std::unordered_map<std::string, Resource> resources_;
  std::unordered_map<std::string, std::string> aliases_;
};

// Why a scriptlet gave no script (internal; callers only see it skipped).
enum class ScriptletError : std::uint8_t { NotFound, EmptyCall, ObjectArgument, WrongKind, MissingPermission };

class ResourceStorage {
 public:
  explicit ResourceStorage(std::unique_ptr<ResourceStorageBackend> backend) : backend_(std::move(backend)) {}

  // A shared, empty in-memory storage.
  static std::shared_ptr<const ResourceStorage> empty();

  // "data:<mime>;base64,<body>" for a plain resource; nothing when the name
  // is unknown, needs a permission, or is a function or template.
  std::optional<std::string> get_redirect_resource(std::string_view name) const;

  // The script for a page: the dependencies' bodies, then each resolved
  // scriptlet wrapped in try/catch; scriptlets that fail are skipped.
  std::string get_scriptlet_resources(const std::map<std::string, std::uint8_t>& scriptlets) const;

 private:
  struct Dependencies;
  std::optional<std::string> resolve_scriptlet(std::string_view text, std::uint8_t permission, Dependencies& deps,
                                               ScriptletError& error) const;
  bool collect_dependency(const std::string& name, std::uint8_t permission, Dependencies& deps) const;

  std::unique_ptr<ResourceStorageBackend> backend_;
};

std::string base64_encode(std::string_view bytes);

}  // namespace filter_engine
