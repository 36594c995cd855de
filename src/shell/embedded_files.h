// The front-end files built into the program, keyed by path ("index.html").
//
//   auto context = app::generate_app_context(shell::embedded_files());
#pragma once

#include "app/app_config.h"

namespace quorvel::shell {

// The placeholder page for now.
const app::EmbeddedFiles& embedded_files();

}  // namespace quorvel::shell
