# quorvel_tunnel: TunnelManager and the connection records, over the data
# path (quorvel_tunnel_datapath), the backend's records and the DNS filter.
set(TUNNEL_DIR ${CMAKE_CURRENT_SOURCE_DIR})

# src/dns_filter joins the build after src/tunnel; a target name may be linked
# before it is defined.
quorvel_library(quorvel_tunnel
  SOURCES
    ${TUNNEL_DIR}/change_record.cpp
    ${TUNNEL_DIR}/connection_records.cpp
    ${TUNNEL_DIR}/tunnel_manager.cpp
  DEPS quorvel_util quorvel_platform quorvel_tunnel_datapath quorvel_backend quorvel_dns_filter)
quorvel_tests(quorvel_tunnel_tests
  SOURCES
    ${TUNNEL_DIR}/change_record_test.cpp
    ${TUNNEL_DIR}/connection_records_test.cpp
    ${TUNNEL_DIR}/tunnel_manager_test.cpp
  DEPS quorvel_tunnel)
