/*
 * Parses JSON text into nlohmann ordered values through a SAX builder that refuses or merges
 * repeated keys, writes values back in pretty or compact form, and converts single values or
 * record fields to C++ types with strict type and range checks. parse_strict checks for a
 * byte-order mark and then calls parse_document, which rejects NUL bytes and feeds the text to
 * nlohmann's SAX parser with StrictBuilder. The builder's error text, or the reason from a caught
 * exception, becomes an AppError. Fields is built once per record and resolves each declared name
 * to a pointer into the parsed value; its required overloads run read_into with the matching typed
 * reader. Failures come back as AppError::Other results, not as exceptions.
 */
#include "util/json.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <unordered_map>

namespace quorvel::json {
namespace {

// nlohmann prefixes its messages with "[json.exception.kind.N] ".
std::string reason_of(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Builds the document like nlohmann's own DOM parser, and refuses a key
// that its object already has (or, when told to, keeps the key's first
// place and its last value, as nlohmann does). Members are appended to the
// object's vector directly: the ordered map's own insert searches it first,
// which made an object of N keys cost N^2.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  // The builder writes straight into root, so root must outlive it. stack_ holds a pointer to each
  // open container, innermost last. pending_ points at the value slot of the last key. Both rely
  // on nlohmann calling these callbacks in grammar order.
  StrictBuilder(Json& root, DuplicateKeys duplicates) : root_(root), duplicates_(duplicates) {}

  // Each scalar callback goes through put, which stores the value and always returns true so
  // parsing continues; the float's source text is ignored.
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  // The new container is placed first and then pushed, so the stack points at its final home
  // inside the parent. That pointer stays valid while the container is open, because its parent
  // gets no further element until this one is popped.
  bool start_object(std::size_t) override {
    Json* obj = place(Json::object());
    stack_.push_back({obj, nullptr});
    return true;
  }
  // With Refuse, a repeated key stops the parse with "duplicate key `k`". With KeepLast, pending_
  // is aimed at the existing slot, so the later value overwrites it in its first place:
  // {"a":1,"b":0,"a":2} gives {"a":2,"b":0}.
  bool key(string_t& key) override {
    Level& level = stack_.back();
    auto& members = static_cast<Members&>(level.value->get_ref<Json::object_t&>());
    if (auto at = find_key(level, key)) {
      if (duplicates_ == DuplicateKeys::Refuse) {
        error_ = fmt::format("duplicate key `{}`", key);
        return false;
      }
      pending_ = &members[*at].second;
      return true;
    }
    // Once an index exists it must learn each new key together with the position the key is about
    // to take, which is members.size() before the append.
    if (level.keys) level.keys->emplace(key, members.size());
    members.emplace_back(std::move(key), nullptr);
    // pending_ stays valid until the value arrives, because this vector only grows again on the
    // next key.
    pending_ = &members.back().second;
    return true;
  }
  // Closing only pops, because the finished container already sits in its parent.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* arr = place(Json::array());
    stack_.push_back({arr, nullptr});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Returning false makes sax_parse stop and return false; the reason, without nlohmann's prefix,
  // becomes the error text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = reason_of(ex);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  using Members = Json::object_t::Container;
  struct Level {
    // Points at an open object or array inside the tree being built.
    Json* value;
    // Key index (key to position), built once an object grows past a few
    // keys so that a huge object does not cost a linear search per key.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> keys;
  };

  // An object with fewer than 16 members and no index is scanned linearly. The first lookup that
  // finds 16 or more members builds the index from all of them, and later lookups use it. In a
  // 20-key object the first 16 keys are checked by scanning, and the 17th builds the index.
  std::optional<std::size_t> find_key(Level& level, const std::string& key) {
    const auto& members = static_cast<const Members&>(level.value->get_ref<Json::object_t&>());
    if (!level.keys && members.size() < 16) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return std::nullopt;
    }
    if (!level.keys) {
      level.keys = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) level.keys->emplace(members[i].first, i);
    }
    auto it = level.keys->find(key);
    if (it == level.keys->end()) return std::nullopt;
    return it->second;
  }

  // Stores a value where the grammar expects it: the root, the member just
  // keyed, or the end of the innermost array.
  Json* place(Json&& v) {
    // An empty stack means this is the top-level value.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back().value;
    // In an array the value is appended and its new address returned. Otherwise the innermost
    // container is an object whose member key has just appended as null, and pending_ receives the
    // value.
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }
  template <typename V>
  bool put(V&& v) {
    place(Json(std::forward<V>(v)));
    return true;
  }

  Json& root_;
  DuplicateKeys duplicates_;
  std::vector<Level> stack_;
  // Set by each key callback; place only reads it when the innermost container is an object.
  Json* pending_ = nullptr;
  // Empty unless a parse error or a refused duplicate key stopped the parse.
  std::string error_;
};

// Example: what "port", expected "an integer" and a string value give "invalid type for `port`:
// expected an integer, found string".
AppError type_error(std::string_view what, std::string_view expected, const Json& found) {
  return AppError::other(fmt::format("invalid type for `{}`: expected {}, found {}", what, expected, type_name(found)));
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  // Only the strict reader refuses a leading byte-order mark. parse_document accepts one, as the
  // tests expect, so this check must come before the call.
  if (text.starts_with("\xEF\xBB\xBF")) return AppError::other("unexpected byte-order mark");
  return parse_document(text, DuplicateKeys::Refuse);
}

Result<Json> parse_document(std::string_view text, DuplicateKeys duplicates) {
  // nlohmann ends its input at a NUL byte and would accept whatever follows
  // it; JSON allows NUL nowhere unescaped.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    // Example: "{}" followed by a NUL reports offset 2.
    return AppError::other(fmt::format("unexpected NUL byte at offset {}", nul));
  }
  // root starts as null and is filled only through the builder's callbacks.
  Json root;
  StrictBuilder builder(root, duplicates);
  bool ok_parse = false;
  try {
    // Passing true for strict makes nlohmann refuse anything after the document; the final false
    // keeps comments an error.
    ok_parse = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // An exception thrown by the parser is turned into an error result instead of escaping.
    return AppError::other(reason_of(e));
  }
  // A failed parse with no stored reason falls back to a generic text.
  if (!ok_parse) return AppError::other(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

namespace {
Result<std::string> write(const Json& value, int indent) {
  try {
    // dump throws on a string that is not valid UTF-8, and the catch turns that into an error
    // result.
    return value.dump(indent);
  } catch (const std::exception& e) {
    return AppError::other(reason_of(e));
  }
}
}  // namespace

Result<std::string> write_pretty(const Json& value) { return write(value, 2); }
// An indent of -1 makes dump emit no line breaks or indentation.
Result<std::string> write_compact(const Json& value) { return write(value, -1); }

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Every remaining kind, binary included, is reported as "binary".
    default: return "binary";
  }
}

Result<bool> read_bool(const Json& value, std::string_view what) {
  if (!value.is_boolean()) return type_error(what, "a boolean", value);
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value, std::string_view what) {
  if (!value.is_string()) return type_error(what, "a string", value);
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Json& value, std::string_view what) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return type_error(what, "a string or null", value);
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::int64_t> read_i64(const Json& value, std::string_view what) {
  // nlohmann stores a non-negative integer literal as unsigned, so a plain 5 arrives here. Values
  // above the int64 maximum, such as 9223372036854775808, are refused by value rather than by
  // type.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return AppError::other(fmt::format("invalid value for `{}`: {} is out of range", what, v));
    }
    return static_cast<std::int64_t>(v);
  }
  // A float is refused even when it is integral, such as 1.0.
  if (!value.is_number_integer()) return type_error(what, "an integer", value);
  return value.get<std::int64_t>();
}

Result<std::uint64_t> read_u64(const Json& value, std::string_view what) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A negative integer is a range error that quotes its value (-1 gives "invalid value for `u`: -1
  // is out of range"); any other kind is a type error.
  if (value.is_number_integer()) {
    return AppError::other(fmt::format("invalid value for `{}`: {} is out of range", what, value.get<std::int64_t>()));
  }
  return type_error(what, "an unsigned integer", value);
}

Result<double> read_f64(const Json& value, std::string_view what) {
  // Integers of either sign are accepted and converted to double.
  if (!value.is_number()) return type_error(what, "a number", value);
  return value.get<double>();
}

Result<Uuid> read_uuid(const Json& value, std::string_view what) {
  if (!value.is_string()) return type_error(what, "a UUID string", value);
  auto id = Uuid::parse(value.get_ref<const std::string&>());
  if (!id) {
    // The error quotes the rejected text as given.
    return AppError::other(fmt::format("invalid value for `{}`: \"{}\" is not a UUID", what,
                                       value.get_ref<const std::string&>()));
  }
  return *id;
}

Fields::Fields(const Json& value, std::string_view record, std::initializer_list<std::string_view> names)
    : record_(record) {
  // Each declared name gets a slot that starts as nullptr, meaning absent. The slots point into
  // value, so value must outlive this Fields.
  fields_.reserve(names.size());
  for (auto name : names) fields_.emplace_back(name, nullptr);
  if (value.is_object()) {
    for (auto& [name, slot] : fields_) {
      auto it = value.find(std::string(name));
      if (it != value.end()) slot = &*it;
    }
  } else if (value.is_array()) {
    // Example: [1,2,3,4] for three names fails with "invalid length 4, expected Rec with at most 3
    // elements". A shorter array leaves the trailing slots null.
    if (value.size() > fields_.size()) {
      status_ = AppError::other(fmt::format("invalid length {}, expected {} with at most {} elements", value.size(),
                                            record_, fields_.size()));
      return;
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields_[i].second = &value[i];
  } else {
    // Any other kind leaves every slot null and stores the error, which each later read returns
    // first.
    status_ = type_error(record_, "an object", value);
  }
}

// A name that was not given to the constructor returns nullptr, just like an absent field.
const Json* Fields::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return v;
  }
  return nullptr;
}

namespace {

template <typename T, typename Read>
Status read_into(const Fields& fields, std::string_view name, T& out, Read read) {
  // A bad record form fails every read before the field is looked up.
  if (!fields.status()) return fields.status();
  const Json* v = fields.get(name);
  if (v == nullptr) return AppError::other(fmt::format("missing field `{}`", name));
  auto r = read(*v, name);
  if (!r) return r.error();
  // out is assigned only after a successful read, so on any error it keeps its previous value.
  out = std::move(*r);
  return ok();
}

template <typename Narrow>
Result<Narrow> read_narrow(const Json& v, std::string_view name) {
  // Reading through read_u64 first makes negative values and non-integers fail with its errors.
  // For uint16_t, 70000 then exceeds 65535 and is refused.
  auto wide = read_u64(v, name);
  if (!wide) return wide.error();
  if (*wide > std::numeric_limits<Narrow>::max()) {
    return AppError::other(fmt::format("invalid value for `{}`: {} is out of range", name, *wide));
  }
  return static_cast<Narrow>(*wide);
}

}  // namespace

// Each overload pairs an output type with its reader; both narrow widths go through read_narrow.
Status Fields::required(std::string_view name, bool& out) const { return read_into(*this, name, out, read_bool); }
Status Fields::required(std::string_view name, std::string& out) const { return read_into(*this, name, out, read_string); }
Status Fields::required(std::string_view name, std::optional<std::string>& out) const {
  return read_into(*this, name, out, read_optional_string);
}
Status Fields::required(std::string_view name, std::int64_t& out) const { return read_into(*this, name, out, read_i64); }
Status Fields::required(std::string_view name, std::uint64_t& out) const { return read_into(*this, name, out, read_u64); }
Status Fields::required(std::string_view name, std::uint32_t& out) const {
  return read_into(*this, name, out, read_narrow<std::uint32_t>);
}
Status Fields::required(std::string_view name, std::uint16_t& out) const {
  return read_into(*this, name, out, read_narrow<std::uint16_t>);
}
Status Fields::required(std::string_view name, double& out) const { return read_into(*this, name, out, read_f64); }
Status Fields::required(std::string_view name, Uuid& out) const { return read_into(*this, name, out, read_uuid); }

}  // namespace quorvel::json
