# Build settings of the updater, included by src/app/CMakeLists.txt after
# quorvel_app is defined.
set(QUORVEL_UPDATE_SITE "https://updates.quorvel.example" CACHE STRING
  "Update service base address (scheme and host, no trailing /)")
# The project's version, which the application configuration carries too.
set(QUORVEL_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Version text sent to the update service")
# Build folders configured before the project version was 0.1.3 still hold
# the old default "0.1.0".
if(QUORVEL_APP_VERSION STREQUAL "0.1.0" AND NOT PROJECT_VERSION STREQUAL "0.1.0")
  set_property(CACHE QUORVEL_APP_VERSION PROPERTY VALUE "${PROJECT_VERSION}")
endif()
set(QUORVEL_INSTALLER_PUBLISHER "Quorvel" CACHE STRING
  "Signer (certificate display name) installer packages must carry")
set(QUORVEL_INSTALLER_CA_FILE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "Linux: CA certificates an installer package's signature must chain to")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/updater.cpp PROPERTIES COMPILE_DEFINITIONS
  "QUORVEL_UPDATE_SITE=\"${QUORVEL_UPDATE_SITE}\";QUORVEL_APP_VERSION=\"${QUORVEL_APP_VERSION}\";QUORVEL_INSTALLER_PUBLISHER=\"${QUORVEL_INSTALLER_PUBLISHER}\";QUORVEL_INSTALLER_CA_FILE=\"${QUORVEL_INSTALLER_CA_FILE}\"")
# The application configuration carries the same version constant.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/app_config.cpp PROPERTIES COMPILE_DEFINITIONS
  "QUORVEL_APP_VERSION=\"${QUORVEL_APP_VERSION}\"")
