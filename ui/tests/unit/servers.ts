// Relay records for the map and server-browser tests.
import type { RelayServer } from "../../src/types";

export function relay(id: string, fields: Partial<RelayServer> = {}): RelayServer {
  return {
    id,
    hostname: `${id}.relay.example`,
    region: "Europe",
    city: id,
    country_code: "DE",
    public_ip: "192.0.2.1",
    wireguard_port: 51820,
    quic_port: 443,
    current_clients: 10,
    max_clients: 100,
    status: "online",
    latitude: 0,
    longitude: 0,
    ...fields,
  };
}
