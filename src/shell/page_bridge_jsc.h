// The page bridge's side in JavaScriptCore: a message the page posted comes
// in as a JSCValue and goes to the bridge as JSON text; a command's answer
// goes back as a value made in the JavaScript context of the message it
// answers (a value made in any other context corrupts the web engine's
// allocator), or as the error text the page's promise is rejected with.
// Everything taken from the library is released here, so the window code
// holds no string or value of it.
//
//   std::string message = message_json(js_message);
//   PageAnswer answer = page_answer(jsc_value_get_context(js_message), result);
//   if (answer.value) webkit_script_message_reply_return_value(reply, answer.value.get());
//   else webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
//
// Main thread only, like the contexts themselves.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

typedef struct _JSCValue JSCValue;
typedef struct _JSCContext JSCContext;

namespace quorvel::shell {

struct JscValueUnref {
  void operator()(JSCValue* value) const;
};
using JscValuePtr = std::unique_ptr<JSCValue, JscValueUnref>;

// The JSON text of the message; "" when it has none (undefined, a function,
// a cycle), which the bridge then refuses as "Invalid command message".
std::string message_json(JSCValue* message);

// Exactly one of the two is set.
struct PageAnswer {
  JscValuePtr value;
  std::string error;
};

// The command's value parsed in `context`, or its error's display text;
// an answer that is not JSON becomes the error "The command's answer is
// not JSON", and the context is left without a pending exception.
PageAnswer page_answer(JSCContext* context, const Result<std::string>& answer);

}  // namespace quorvel::shell
