// The countries of the world, decoded once from the 110m topology that the
// page script carries, and kept for the life of the page.
import type { Feature, Geometry } from "geojson";
import { feature } from "topojson-client";
import type { GeometryCollection, Topology } from "topojson-specification";
import topology from "world-atlas/countries-110m.json";

export type CountryFeature = Feature<Geometry, { name?: string }>;

let decoded: Promise<CountryFeature[]> | null = null;

export function loadWorldFeatures(): Promise<CountryFeature[]> {
  if (!decoded) {
    decoded = Promise.resolve().then(() => {
      const world = topology as unknown as Topology<{ countries: GeometryCollection<{ name?: string }> }>;
      return feature(world, world.objects.countries).features as CountryFeature[];
    });
  }
  return decoded;
}
