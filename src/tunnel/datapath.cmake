# quorvel_tunnel_datapath: the tunnel's data path — the packet loop, its
# network side, the crypto workers, the traffic counters and the WireGuard
# key store — over the TUN device of the platform layer and the WireGuard
# protocol object.
set(DATAPATH_DIR ${CMAKE_CURRENT_SOURCE_DIR})

quorvel_library(quorvel_tunnel_datapath
  SOURCES
    ${DATAPATH_DIR}/crypto_workers.cpp
    ${DATAPATH_DIR}/key_store.cpp
    ${DATAPATH_DIR}/packet_loop.cpp
    ${DATAPATH_DIR}/traffic_stats.cpp
    ${DATAPATH_DIR}/tunnel_transport.cpp
    ${DATAPATH_DIR}/warning_limiter.cpp
  DEPS quorvel_util quorvel_platform quorvel_tunnel_offload quorvel_wireguard quorvel_backend)
quorvel_tests(quorvel_tunnel_datapath_tests
  SOURCES
    ${DATAPATH_DIR}/crypto_workers_test.cpp
    ${DATAPATH_DIR}/key_store_test.cpp
    ${DATAPATH_DIR}/packet_loop_test.cpp
    ${DATAPATH_DIR}/traffic_stats_test.cpp
    ${DATAPATH_DIR}/tunnel_transport_test.cpp
    ${DATAPATH_DIR}/warning_limiter_test.cpp
    ${DATAPATH_DIR}/worker_gate_test.cpp
  DEPS quorvel_tunnel_datapath TIMEOUT 120)
if(QUORVEL_BUILD_TESTS)
  # The key store is checked against the real `wg pubkey` when it is there.
  find_program(WG_PROGRAM wg)
  if(WG_PROGRAM)
    target_compile_definitions(quorvel_tunnel_datapath_tests PRIVATE QUORVEL_WG_PROGRAM="${WG_PROGRAM}")
  endif()
endif()
