import { AgentBridge } from "./agent/AgentBridge";
import { LegacyMigrationNotice } from "./imports/LegacyMigrationNotice";
import { useWindowTheme } from "./settings/windowTheme";
import { Planner } from "./views/frame/Planner";
import { WorkspaceGate } from "./views/frame/WorkspaceGate";

export function App() {
  // Before any gate: the window follows the theme from the first render.
  useWindowTheme();

  return (
    <WorkspaceGate>
      <AgentBridge />
      <LegacyMigrationNotice />
      <Planner />
    </WorkspaceGate>
  );
}
