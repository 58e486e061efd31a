import { platformInflater, scriptInflater } from "../../src/imports/zipReader";
import type { Inflater } from "../../src/imports/zipReader";

/** Both ways an archive's entries are inflated: the platform's and fflate's. */
export const INFLATERS: [string, Inflater][] = [
  ["the platform's inflater", platformInflater],
  ["fflate", scriptInflater],
];
