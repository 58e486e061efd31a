import { DataRow } from "./DataRow";
import { ThingsSection } from "./ThingsSection";

/** The settings rows that move planner data in and out. */
export function ImportRows() {
  return (
    <>
      <DataRow />
      <ThingsSection />
    </>
  );
}
