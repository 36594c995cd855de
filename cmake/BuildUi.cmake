# Runs the front end's production build (`npm run build` in ui/), called by
# the build through `cmake -P` with UI_DIR, STAMP and the UI_* settings.
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "The front end needs Node.js and npm: run scripts/setup")
endif()
if(NOT EXISTS "${UI_DIR}/node_modules/.package-lock.json")
  message(FATAL_ERROR "${UI_DIR}/node_modules is missing: run scripts/setup (it runs `npm ci` in ui/)")
endif()
set(ENV{QUORVEL_VERSION} "${UI_VERSION}")
set(ENV{QUORVEL_FONT_HOST} "${UI_FONT_HOST}")
set(ENV{QUORVEL_CONNECTIVITY_CHECK_URL} "${UI_CONNECTIVITY_CHECK_URL}")
set(ENV{QUORVEL_SPEED_TEST_URL} "${UI_SPEED_TEST_URL}")
execute_process(COMMAND "${NPM}" run --silent build
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The front end's build failed (npm run build in ${UI_DIR})")
endif()
file(TOUCH "${STAMP}")
