#include "shell/page_bridge_jsc.h"

#include <jsc/jsc.h>

namespace quorvel::shell {

void JscValueUnref::operator()(JSCValue* value) const {
  if (value) g_object_unref(value);
}

std::string message_json(JSCValue* message) {
  if (!message) return {};
  gchar* json = jsc_value_to_json(message, 0);
  if (!json) {
    // A value JSON cannot write (a cycle) throws in the page's context; the
    // exception is not the page's to see.
    jsc_context_clear_exception(jsc_value_get_context(message));
    return {};
  }
  std::string text(json);
  g_free(json);
  return text;
}

PageAnswer page_answer(JSCContext* context, const Result<std::string>& answer) {
  if (!answer) return {nullptr, answer.error().display()};
  JscValuePtr value(jsc_value_new_from_json(context, answer->c_str()));
  if (!value) {
    jsc_context_clear_exception(context);
    return {nullptr, "The command's answer is not JSON"};
  }
  return {std::move(value), {}};
}

}  // namespace quorvel::shell
