// Export and re-import of a synthetic planner in a real browser page, the way
// the Data row does them: export_data → CSV → zip, then file → preview →
// import_data "replace". run.mjs calls window.runBench and prints the figures.

import { buildExportArchive, exportFileName } from "../../src/imports/archive";
import { parseImportFile } from "../../src/imports/importFile";
import { createCommandRunner } from "../../src/store/commands";
import { LocalStore } from "../../src/store/localStore";
import { MemoryPersistence } from "../../src/store/persistence";
import { planner } from "../planner";

interface Figures {
  items: number;
  archiveBytes: number;
  exportMs: number;
  importMs: number;
  parseMs: number;
  heapBaseMB: number;
  exportHeapPeakMB: number;
  importHeapPeakMB: number;
}

declare global {
  interface Window {
    runBench(n: number): Promise<Figures>;
    gc?: () => void;
  }
}

const mb = (bytes: number) => Math.round((bytes / 1048576) * 10) / 10;

/** Samples the JS heap on every task turn the work yields, keeping the highest. */
function heapWatch() {
  const memory = (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory;
  let peak = memory?.usedJSHeapSize ?? 0;
  const sample = () => {
    if (memory) peak = Math.max(peak, memory.usedJSHeapSize);
  };
  const timer = setInterval(sample, 1);
  return {
    sample,
    stop() {
      sample();
      clearInterval(timer);
      return peak;
    },
  };
}

window.runBench = async (n: number) => {
  const source = new LocalStore(new MemoryPersistence());
  await source.ready;
  source.importData(planner(n), "replace");
  // Its saving would otherwise run while the export waits on the deflating.
  await source.flush();
  const { runCommand } = createCommandRunner(source);
  window.gc?.();
  const base = (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory?.usedJSHeapSize ?? 0;

  let watch = heapWatch();
  let start = performance.now();
  const archive = await buildExportArchive(runCommand);
  watch.sample();
  const file = new File([archive], exportFileName(), { type: archive.type });
  const exportMs = performance.now() - start;
  const exportPeak = watch.stop();

  const target = new LocalStore(new MemoryPersistence());
  await target.ready;
  target.createItem("todo", "replaced by the import", null);
  await target.flush();
  const run = createCommandRunner(target).runCommand;
  window.gc?.();

  watch = heapWatch();
  start = performance.now();
  const preview = await parseImportFile(file);
  const parseMs = performance.now() - start;
  watch.sample();
  const report = await run<{ errors: string[] }>("import_data", { payload: preview.payload, mode: "replace" });
  const importMs = performance.now() - start;
  const importPeak = watch.stop();
  if (target.exportData().items.length !== n) throw new Error("the import lost rows");
  if (report.errors.length > 0) throw new Error("the import reported errors: " + report.errors[0]);

  return {
    items: n,
    archiveBytes: archive.size,
    exportMs: Math.round(exportMs),
    parseMs: Math.round(parseMs),
    importMs: Math.round(importMs),
    heapBaseMB: mb(base),
    exportHeapPeakMB: mb(exportPeak),
    importHeapPeakMB: mb(importPeak),
  };
};
document.getElementById("status")!.textContent = "loaded";
