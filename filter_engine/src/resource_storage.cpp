#include "filter_engine/resource_storage.h"

#include <re2/re2.h>

#include "filter_engine/cosmetic_filter.h"
#include "filter_engine/scriptlet_args.h"
#include "text_util.h"

namespace filter_engine {
namespace {

const RE2& function_definition_pattern() {
  static const RE2 re(R"(^function\s+([^\(\)\{\}\s]+)\s*\()");
  return re;
}

// The argument as it goes inside a JS string literal: JSON escapes, no
// quotes. Templates put arguments between single quotes or backticks as
// well as double quotes, and the script ends up inside a <script> element,
// so the characters that could end such a literal ("'", "`", the "${" of
// a template literal) or the element ("</script>") are written as \u
// escapes too: valid JSON, and the same text once the script runs. A rule
// can then never add code of its own to the injected script.
std::string escape_argument(std::string_view arg) {
  const std::string quoted = json_quote(arg);
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const char c = quoted[i];
    switch (c) {
      case '\'':
        out += "\\u0027";
        break;
      case '`':
        out += "\\u0060";
        break;
      case '<':
        out += "\\u003c";
        break;
      default:
        // A "$" before "{" opens a substitution in a template literal; one
        // at the end of the argument could meet a "{" of the template.
        if (c == '$' && (quoted[i + 1] == '{' || i + 2 == quoted.size())) {
          out += "\\u0024";
          continue;
        }
        // Nor may an argument bring a placeholder along: the later
        // placeholders are filled after it is in, and a "{{2}}" inside the
        // first argument would be filled with the second, each round
        // multiplying the script.
        if (c == '{' && quoted[i + 1] == '{') {
          out += "\\u007b";
          continue;
        }
        // U+2028 and U+2029 end a line (and so a string literal) in older
        // script engines.
        if (c == '\xE2' && i + 3 < quoted.size() && quoted[i + 1] == '\x80' &&
            (quoted[i + 2] == '\xA8' || quoted[i + 2] == '\xA9')) {
          out += quoted[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// The argument as a JSON string literal, escaped as above.
std::string quote_argument(std::string_view arg) { return "\"" + escape_argument(arg) + "\""; }

}  // namespace

std::string_view resource_mime_type(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Css: return "text/css";
    case ResourceKind::Gif: return "image/gif";
    case ResourceKind::Html: return "text/html";
    case ResourceKind::JavaScript: return "application/javascript";
    case ResourceKind::Json: return "application/json";
    case ResourceKind::Mp3: return "audio/mp3";
    case ResourceKind::Mp4: return "video/mp4";
    case ResourceKind::Png: return "image/png";
    case ResourceKind::Text: return "text/plain";
    case ResourceKind::Xml: return "text/xml";
    case ResourceKind::FunctionJavaScript: return "fn/javascript";
    case ResourceKind::OctetStream: return "application/octet-stream";
    case ResourceKind::Template: return "";
  }
  return "";
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 0x3F]);
    out.push_back(kAlphabet[(n >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

void InMemoryResourceStorage::add(Resource resource) {
  for (const auto& alias : resource.aliases) aliases_[alias] = resource.name;
  std::string name = resource.name;
  resources_[name] = std::move(resource);
}

std::optional<Resource> InMemoryResourceStorage::get_resource(std::string_view name) const {
  if (auto it = resources_.find(std::string(name)); it != resources_.end()) return it->second;
  if (auto alias = aliases_.find(std::string(name)); alias != aliases_.end())
    if (auto it = resources_.find(alias->second); it != resources_.end()) return it->second;
  return std::nullopt;
}

std::shared_ptr<const ResourceStorage> ResourceStorage::empty() {
  return std::make_shared<const ResourceStorage>(std::make_unique<InMemoryResourceStorage>());
}

std::optional<std::string> ResourceStorage::get_redirect_resource(std::string_view name) const {
  auto resource = backend_->get_resource(name);
  if (!resource) return std::nullopt;
  if (resource->permission != 0 || resource->kind == ResourceKind::FunctionJavaScript ||
      resource->kind == ResourceKind::Template)
    return std::nullopt;
  return "data:" + std::string(resource_mime_type(resource->kind)) + ";base64," + base64_encode(resource->content);
}

struct ResourceStorage::Dependencies {
  std::vector<Resource> list;
  bool contains(std::string_view name) const {
    for (const auto& r : list)
      if (r.name == name) return true;
    return false;
  }
};

bool ResourceStorage::collect_dependency(const std::string& name, std::uint8_t permission, Dependencies& deps) const {
  if (deps.contains(name)) return true;
  auto resource = backend_->get_resource(name);
  if (!resource) return false;
  if ((resource->permission & ~permission) != 0) return false;
  std::vector<std::string> nested = resource->dependencies;
  deps.list.push_back(std::move(*resource));
  for (const auto& dep : nested)
    if (!collect_dependency(dep, permission, deps)) return false;
  return true;
}

std::optional<std::string> ResourceStorage::resolve_scriptlet(std::string_view text, std::uint8_t permission,
                                                              Dependencies& deps, ScriptletError& error) const {
  auto args = parse_scriptlet_args(text);
  if (!args || args->empty()) {
    error = ScriptletError::EmptyCall;
    return std::nullopt;
  }
  std::string name = args->front();
  if (!name.ends_with(".js")) name += ".js";
  if (args->size() == 2 && (*args)[1].starts_with('{') && (*args)[1].ends_with('}')) {
    error = ScriptletError::ObjectArgument;
    return std::nullopt;
  }
  auto resource = backend_->get_resource(name);
  if (!resource) {
    error = ScriptletError::NotFound;
    return std::nullopt;
  }
  if ((resource->permission & ~permission) != 0) {
    error = ScriptletError::MissingPermission;
    return std::nullopt;
  }
  if (resource->kind != ResourceKind::JavaScript && resource->kind != ResourceKind::Template) {
    error = ScriptletError::WrongKind;
    return std::nullopt;
  }
  for (const auto& dep : resource->dependencies) {
    if (!collect_dependency(dep, permission, deps)) {
      error = ScriptletError::NotFound;
      return std::nullopt;
    }
  }

  std::string function_name;
  if (RE2::PartialMatch(resource->content, function_definition_pattern(), &function_name)) {
    std::string call = function_name + "(";
    for (std::size_t i = 1; i < args->size(); ++i) {
      if (i > 1) call += ", ";
      call += quote_argument((*args)[i]);
    }
    call += ")";
    if (!deps.contains(resource->name)) deps.list.push_back(*resource);
    return call;
  }
  std::string script = resource->content;
  for (std::size_t k = 1; k < args->size() && k <= 9; ++k)
    text::replace_all(script, "{{" + std::to_string(k) + "}}", escape_argument((*args)[k]));
  return script;
}

std::string ResourceStorage::get_scriptlet_resources(const std::map<std::string, std::uint8_t>& scriptlets) const {
  Dependencies deps;
  std::string wrapped;
  for (const auto& [text, permission] : scriptlets) {
    ScriptletError error{};
    auto script = resolve_scriptlet(text, permission, deps, error);
    if (!script) continue;
    wrapped += "try {\n" + *script + "\n} catch ( e ) { }\n";
  }
  std::string out;
  for (const auto& dep : deps.list) out += dep.content + "\n";
  return out + wrapped;
}

}  // namespace filter_engine
