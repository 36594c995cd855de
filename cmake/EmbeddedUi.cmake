# The web front end, built into the executable: `npm run build` in ui/ writes
# ui/dist, the host tool quorvel_embed_files compresses every file of it with
# Brotli into a generated source, and the library quorvel_embedded_ui holds
# that table. Both steps rerun only when a front-end source or a setting
# changes. Included by src/shell/CMakeLists.txt.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(QUORVEL_FONT_HOST "" CACHE STRING
  "Web-font service whose style sheet the page imports (for example https://fonts.googleapis.com); empty: system fonts, no outside request")
set(QUORVEL_FONT_FILES_HOST "" CACHE STRING
  "Host of the web-font files (for example https://fonts.gstatic.com); empty: the font host")
set(QUORVEL_CONNECTIVITY_CHECK_URL "https://www.google.com" CACHE STRING
  "Network monitor: connectivity-check service (answers /generate_204)")
set(QUORVEL_SPEED_TEST_URL "https://httpbin.org" CACHE STRING
  "Network monitor: HTTP test service (/bytes/N and /post)")
# The bundle's size budget in compressed bytes, printed beside its size.
set(QUORVEL_UI_BUDGET 153600 CACHE STRING "Front-end bundle budget (compressed bytes)")
if(NOT DEFINED QUORVEL_APP_VERSION)
  set(QUORVEL_APP_VERSION "${PROJECT_VERSION}")
endif()

set(QUORVEL_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(QUORVEL_UI_DIST ${QUORVEL_UI_DIR}/dist)

add_executable(quorvel_embed_files ${PROJECT_SOURCE_DIR}/tools/embed_files/embed_files.cpp)
target_link_libraries(quorvel_embed_files PRIVATE PkgConfig::BROTLI)
quorvel_warnings(quorvel_embed_files)

file(GLOB_RECURSE QUORVEL_UI_SOURCES CONFIGURE_DEPENDS ${QUORVEL_UI_DIR}/src/*)
# A changed setting rebuilds the page: the file is rewritten only when one does.
set(ui_settings ${CMAKE_BINARY_DIR}/ui/settings.txt)
file(CONFIGURE OUTPUT ${ui_settings} CONTENT
  "${QUORVEL_APP_VERSION}\n${QUORVEL_FONT_HOST}\n${QUORVEL_CONNECTIVITY_CHECK_URL}\n${QUORVEL_SPEED_TEST_URL}\n")
set(ui_stamp ${CMAKE_BINARY_DIR}/ui/dist.stamp)
add_custom_command(
  OUTPUT ${ui_stamp}
  BYPRODUCTS ${QUORVEL_UI_DIST}/index.html
  COMMAND ${CMAKE_COMMAND}
    -DUI_DIR=${QUORVEL_UI_DIR} -DSTAMP=${ui_stamp}
    -DUI_VERSION=${QUORVEL_APP_VERSION} -DUI_FONT_HOST=${QUORVEL_FONT_HOST}
    -DUI_CONNECTIVITY_CHECK_URL=${QUORVEL_CONNECTIVITY_CHECK_URL} -DUI_SPEED_TEST_URL=${QUORVEL_SPEED_TEST_URL}
    -P ${PROJECT_SOURCE_DIR}/cmake/BuildUi.cmake
  DEPENDS ${QUORVEL_UI_SOURCES} ${QUORVEL_UI_DIR}/index.html ${QUORVEL_UI_DIR}/package.json
    ${QUORVEL_UI_DIR}/package-lock.json ${QUORVEL_UI_DIR}/vite.config.ts ${QUORVEL_UI_DIR}/tsconfig.json
    ${ui_settings} ${PROJECT_SOURCE_DIR}/cmake/BuildUi.cmake
  COMMENT "Building the web front end (npm run build in ui/)"
  VERBATIM)

set(ui_table ${CMAKE_BINARY_DIR}/generated/shell/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${ui_table}
  COMMAND quorvel_embed_files ${QUORVEL_UI_DIST} ${ui_table} ${QUORVEL_UI_BUDGET}
  DEPENDS ${ui_stamp} quorvel_embed_files
  COMMENT "Embedding the web front end"
  VERBATIM)

add_library(quorvel_embedded_ui STATIC ${ui_table})
target_include_directories(quorvel_embedded_ui PUBLIC ${PROJECT_SOURCE_DIR}/src)

# Tests of the front end: the unit tests (vitest in jsdom) and the browser
# tests, which drive Debian's chromium against the embedded table served on
# loopback by quorvel_serve_embedded.
if(QUORVEL_BUILD_TESTS)
  add_executable(quorvel_serve_embedded ${PROJECT_SOURCE_DIR}/tools/embed_files/serve_embedded.cpp)
  target_link_libraries(quorvel_serve_embedded PRIVATE quorvel_shell Threads::Threads)
  quorvel_warnings(quorvel_serve_embedded)

  find_program(QUORVEL_NPM npm)
  find_program(QUORVEL_NODE node)
  if(QUORVEL_NPM AND QUORVEL_NODE)
    add_test(NAME ui_unit COMMAND ${QUORVEL_NPM} run --silent test WORKING_DIRECTORY ${QUORVEL_UI_DIR})
    set_tests_properties(ui_unit PROPERTIES TIMEOUT 120 LABELS ui)
    # 163-204 s in the measured runs.
    add_test(NAME ui_browser
      COMMAND ${QUORVEL_NODE} ${QUORVEL_UI_DIR}/tests/browser/run.mjs $<TARGET_FILE:quorvel_serve_embedded>
      WORKING_DIRECTORY ${QUORVEL_UI_DIR})
    set_tests_properties(ui_browser PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS ui
      ENVIRONMENT "QUORVEL_EXPECT_VERSION=${QUORVEL_APP_VERSION}")
  endif()
  add_test(NAME ui_embedded_table
    COMMAND quorvel_serve_embedded check ${QUORVEL_UI_DIST})
  set_tests_properties(ui_embedded_table PROPERTIES TIMEOUT 30 LABELS ui)
endif()
