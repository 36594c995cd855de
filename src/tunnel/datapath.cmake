# quorvel_tunnel_datapath: the tunnel's data path — the packet loop, its
# network side, the traffic counters and the WireGuard key store — over the
# TUN device of the platform layer and the WireGuard protocol object.
# Parts that build on headers still being written join once those exist, so
# configure keeps working meanwhile.
set(DATAPATH_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(DATAPATH_SOURCES ${DATAPATH_DIR}/traffic_stats.cpp ${DATAPATH_DIR}/tunnel_transport.cpp
    ${DATAPATH_DIR}/warning_limiter.cpp)
set(DATAPATH_TESTS ${DATAPATH_DIR}/traffic_stats_test.cpp ${DATAPATH_DIR}/tunnel_transport_test.cpp
    ${DATAPATH_DIR}/warning_limiter_test.cpp)
set(DATAPATH_DEPS quorvel_util quorvel_platform quorvel_tunnel_offload)

if(TARGET quorvel_wireguard)
  list(APPEND DATAPATH_DEPS quorvel_wireguard)
  list(APPEND DATAPATH_SOURCES ${DATAPATH_DIR}/crypto_workers.cpp ${DATAPATH_DIR}/packet_loop.cpp)
  list(APPEND DATAPATH_TESTS ${DATAPATH_DIR}/crypto_workers_test.cpp ${DATAPATH_DIR}/packet_loop_test.cpp
       ${DATAPATH_DIR}/worker_gate_test.cpp)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/backend/credentials.cpp)
    list(APPEND DATAPATH_DEPS quorvel_backend)
    list(APPEND DATAPATH_SOURCES ${DATAPATH_DIR}/key_store.cpp)
    list(APPEND DATAPATH_TESTS ${DATAPATH_DIR}/key_store_test.cpp)
  endif()
endif()

set(_datapath_tests)
foreach(src ${DATAPATH_TESTS})
  if(EXISTS ${src})
    list(APPEND _datapath_tests ${src})
  endif()
endforeach()

quorvel_library(quorvel_tunnel_datapath SOURCES ${DATAPATH_SOURCES} DEPS ${DATAPATH_DEPS})
quorvel_tests(quorvel_tunnel_datapath_tests SOURCES ${_datapath_tests} DEPS quorvel_tunnel_datapath TIMEOUT 120)
if(TARGET quorvel_tunnel_datapath_tests)
  # The key store is checked against the real `wg pubkey` when it is there.
  find_program(WG_PROGRAM wg)
  if(WG_PROGRAM)
    target_compile_definitions(quorvel_tunnel_datapath_tests PRIVATE QUORVEL_WG_PROGRAM="${WG_PROGRAM}")
  endif()
endif()
