/*
 * Converts SystemProxySnapshot to and from its JSON file form, and wraps SystemProxySettings
 * writes in checks that count as done only when the store reads back what was written.
 * restore_and_check and enable_and_check compare a fresh snapshot with the wanted values.
 * restore_saved_and_check first marks the saved copy as "restoring", then restores.
 * disable_and_check looks only at the switch.
 */
#include "platform/system_proxy.h"

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/log.h"

namespace quorvel::platform {

std::string snapshot_to_json(const SystemProxySnapshot& snapshot) {
  json::Json values = json::Json::array();
  for (const auto& v : snapshot.values) {
    json::Json entry = json::Json::object();
    entry["name"] = v.name;
    // An absent or default setting is stored as JSON null, so it stays distinct from an empty
    // string and restoring it resets the setting.
    entry["data"] = v.data ? json::Json(*v.data) : json::Json(nullptr);
    values.push_back(std::move(entry));
  }
  json::Json doc = json::Json::object();
  doc["backend"] = snapshot.backend;
  doc["values"] = std::move(values);
  // The two flags are written only when true, so an ordinary snapshot has just "backend" and
  // "values".
  if (snapshot.switched_off) doc["switched_off"] = true;
  if (snapshot.restoring) doc["restoring"] = true;
  auto text = json::write_pretty(doc);
  // Every text in a snapshot came from a tool's decoded output; a value that
  // is not UTF-8 cannot be kept, so the snapshot is written without data.
  return text ? *text : std::string("{}");
}

Result<SystemProxySnapshot> snapshot_from_json(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  json::Fields fields(*doc, "SystemProxySnapshot", {"backend", "values", "switched_off", "restoring"});
  SystemProxySnapshot out;
  if (auto s = fields.required("backend", out.backend); !s) return s.error();
  if (auto s = fields.optional("switched_off", out.switched_off); !s) return s.error();
  if (auto s = fields.optional("restoring", out.restoring); !s) return s.error();
  const json::Json* values = fields.get("values");
  // A snapshot without a "values" array is refused outright, before any entry is read.
  if (values == nullptr || !values->is_array()) return AppError::other("missing field `values`");
  for (const auto& entry : *values) {
    json::Fields f(entry, "SystemProxySnapshot value", {"name", "data"});
    SystemProxySnapshot::Value value;
    if (auto s = f.required("name", value.name); !s) return s.error();
    if (auto s = f.required("data", value.data); !s) return s.error();
    out.values.push_back(std::move(value));
  }
  return out;
}

namespace {

// Whether every setting `values` names reads back its value.
Status reads_back(SystemProxySettings& settings, const SystemProxySnapshot& values) {
  auto now = settings.snapshot();
  if (!now) return AppError::other("Failed to read the proxy settings back: " + now.error().text());
  for (const auto& wanted : values.values) {
    const SystemProxySnapshot::Value* held = nullptr;
    // The loop does not stop at the first match, so if a name appears twice the last entry is the
    // one compared.
    for (const auto& v : now->values) {
      if (v.name == wanted.name) held = &v;
    }
    if (held == nullptr || held->data != wanted.data) {
      // The message reports what the store holds: "nothing" for a setting the snapshot lacks, "its
      // default" for one whose data is none.
      const std::string reads = held == nullptr ? "nothing" : held->data ? *held->data : "its default";
      return AppError::other("The proxy setting " + wanted.name + " did not take the write: it reads " + reads);
    }
  }
  return ok();
}

}  // namespace

Status restore_and_check(SystemProxySettings& settings, const SystemProxySnapshot& values) {
  if (auto written = settings.restore(values); !written) return written;
  return reads_back(settings, values);
}

Status restore_saved_and_check(SystemProxySettings& settings, const SystemProxySnapshot& values,
                               const std::filesystem::path& saved_file, const SystemProxySnapshot& saved_copy,
                               const SavedCopyWriter& write_file) {
  // A switch-off note says more than this one: the switch reading off is
  // ours too.
  if (!saved_file.empty() && !saved_copy.restoring && !saved_copy.switched_off) {
    // The note is made on a copy, so the caller's saved_copy keeps its flags.
    auto noted = saved_copy;
    noted.restoring = true;
    const std::string text = snapshot_to_json(noted);
    // An empty SavedCopyWriter falls back to the atomic write of the real file.
    Status wrote = write_file ? write_file(saved_file, text) : write_file_atomically(saved_file, text);
    if (!wrote) {
      static const log::Logger kLog{"quorvel_client_lib::adblock::sysproxy"};
      kLog.warn("Failed to note the restore in the saved proxy settings; restoring all the same",
                {{"path", saved_file.string()}, {"error", wrote.error()}});
    }
  }
  return restore_and_check(settings, values);
}

Status enable_and_check(SystemProxySettings& settings, const std::string& server, const std::string& bypass) {
  if (auto written = settings.enable(server, bypass); !written) return written;
  // Checks against enabled_values rather than the raw arguments, since the store holds each value
  // in its own canonical form.
  return reads_back(settings, settings.enabled_values(server, bypass));
}

Status disable_and_check(SystemProxySettings& settings) {
  if (auto written = settings.disable(); !written) return written;
  // Only the switch is checked, because disable leaves the server and bypass values as they were.
  auto now = settings.read();
  if (!now) return AppError::other("Failed to read the proxy settings back: " + now.error().text());
  if (now->enabled) return AppError::other("The system proxy did not take the switch-off: it reads on");
  return ok();
}

}  // namespace quorvel::platform
