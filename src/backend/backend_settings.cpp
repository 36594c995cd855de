// The backend's build settings (see src/backend/CMakeLists.txt).
#include "backend/supabase_client.h"

#ifndef QUORVEL_BACKEND_URL
// Applies only when the build does not define QUORVEL_BACKEND_URL; a build definition takes
// precedence.
#define QUORVEL_BACKEND_URL "http://127.0.0.1:54321"
#endif
#ifndef QUORVEL_BACKEND_ANON_KEY
#define QUORVEL_BACKEND_ANON_KEY ""
#endif

namespace quorvel::backend {

// The static is built once on first call, so every caller gets the same reference.
const std::string& default_base_url() {
  static const std::string url = QUORVEL_BACKEND_URL;
  return url;
}

const std::string& default_anon_key() {
  static const std::string key = QUORVEL_BACKEND_ANON_KEY;
  return key;
}

}  // namespace quorvel::backend
