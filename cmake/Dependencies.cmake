# Libraries shared by several modules. A module that alone needs a library
# finds it in its own CMakeLists.txt.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
if(QUORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORVEL_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()

# Asio is header-only: one interface target keeps its compile settings in one
# place (coroutines, no deprecated names, separate compilation off).
add_library(quorvel_asio INTERFACE)
target_link_libraries(quorvel_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quorvel_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT)
